// The port of a clockctl run: entry 0 of com.ini under the command line's
// settings, opened and made ready.
#pragma once

#include "cli_options.h"
#include "clock_alignment.h"
#include "port.h"
#include "port_settings.h"

// Entry 0 of com.ini with the command line's settings over it; false when
// no port name results.
bool cli_port_settings(const CliOptions& o, PortSettings& s);

struct CliPort {
    PortNumber number = 0;
    bool ready = false;  // opened and set up (a speed is known)
    LineTiming timing;
};

// Opens and sets up the port (waiting for a TCP link with --connect-wait).
// Says on standard error why it could not; `number` is 0 when not opened.
CliPort open_cli_port(const PortSettings& s, const CliOptions& o);
void close_cli_port(CliPort& p);
