// The clockctl commands that go beyond one exchange with one controller.
#pragma once

#include "cli_options.h"
#include "port_settings.h"

enum CliExit { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitNoPort = 3, ExitPcUnsynchronised = 4 };

// Each address of o.addresses in turn; one line (or JSON object) each.
int run_check_time(const CliOptions& o, const PortSettings& s);
// One round, or with --every a round every so many seconds until a stop.
int run_sync(const CliOptions& o, const PortSettings& s);
int run_scan(const CliOptions& o, const PortSettings& s);
