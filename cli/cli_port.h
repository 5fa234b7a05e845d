// The port of a clockctl run: entry 0 of com.ini under the command line's
// settings, opened and made ready.
#pragma once

#include "cli_options.h"
#include "clock_link.h"
#include "port_rules.h"
#include "port_settings.h"

// Entry 0 of com.ini (as port_settings_read left it) with the command
// line's settings over it; false when no port name results.
bool cli_port_settings(const CliOptions& o, PortSettings& s);

// Shows the port layer's diagnostics on standard error: all of them, or
// only the one that says why a port could not be opened.
void cli_show_diagnostics(bool all);

// A TCP client's connection is waited for this long before the first
// request when --connect-wait does not say otherwise.
constexpr int kDefaultConnectWaitMs = 5000;

// Opens the link: a TCP client's connection made (up to --connect-wait, or
// until it is refused), a TCP server's client waited for with
// --connect-wait. Says on standard error why it could not; `port` is 0 when
// not opened, or when the link could not be made.
ClockLink open_cli_link(const PortSettings& s, const CliOptions& o);
