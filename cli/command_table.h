// Every clockctl command, described once: its words, the options of its own
// that it takes, its line in --help, how its arguments are read and what runs
// it. The parser's dispatch, --help and the shell completion's words all
// come from this table.
#pragma once

#include "cli_options.h"
#include "clock_alignment.h"
#include "clock_commands.h"
#include "port_settings.h"

#include <span>
#include <string>
#include <vector>

// Options that belong to some commands only (each command says which it takes).
enum CliOptionGroup : unsigned {
    ForAll = 0,
    JsonOutput = 1u << 0,   // --json
    SyncOptions = 1u << 1,  // --max-offset --every --ignore-pc-sync
    ScanOptions = 1u << 2,  // --from --to --timeout
    ConfigOptions = 1u << 3,  // --dry-run
};

struct CliCommandSpec;
using Words = std::vector<std::string>;
// Reads the words after the command's own; empty, or why they are refused.
using ArgumentReader = std::string (*)(const CliCommandSpec&, const Words& rest, CliOptions&);
// A command that works on com.ini or opens the port itself; its exit status.
using CommandRun = int (*)(const CliOptions&, const PortSettings&);
// A command of one exchange (or a few) with the controller, on the opened port.
using ControllerCommand = DeviceResult (*)(const ClockSession&, const CliOptions&, const LineTiming&);

struct CliCommandSpec {
    CliCommand id;
    const char* name;    // the first word
    const char* sub;     // the second word (channels read), or nullptr
    const char* syntax;  // what follows the words, as usage and errors show it
    const char* help;    // the line beside it in --help; "\n" begins another
    unsigned options;    // the CliOptionGroup bits it takes
    ArgumentReader arguments;
    // Exactly one of the two runs it.
    CommandRun run;
    ControllerCommand on_controller;
    bool opens_port;  // a run that opens the port (not one on com.ini alone)
};

std::span<const CliCommandSpec> cli_commands();
const CliCommandSpec& cli_command(CliCommand id);

// Argument readers that several commands share.
std::string no_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o);
// The reason for words that fit no form of the command.
std::string wrong_arguments(const CliCommandSpec& c);
