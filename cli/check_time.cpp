/*
 * Prints a fixed message to standard error and returns 1, using neither argument.
 */
#include "cli_options.h"
#include "utrk_device.h"

#include <cstdio>

int clockctl_check_time(const CliOptions&, UTRKDevice&) {
    std::fprintf(stderr, "clockctl: check-time is not available yet\n");
    return 1;
}
