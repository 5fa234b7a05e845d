// The command line of clockctl, parsed and checked before anything is sent.
#pragma once

#include "clock_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class CliCommand {
    SetTime,
    ReadTime,
    CheckTime,
    Brightness,
    Sound,
    Server,
    Polarity,
    TimeZone,
    ChannelsRead,
    ChannelsWrite,
    OffsetWrite,
    OffsetRead,
    Eeprom,
    Identity,
    SetAddress,
    SetBaud,
    SignedValue,
    PortShow,
    PortSet,
    Ports,
    Sync,
    Scan,
    ConfigSave,
    ConfigDiff,
    ConfigApply,
};

struct CliOptions {
    // Port settings given on the command line; unset ones come from com.ini.
    std::optional<std::string> port;
    std::optional<std::uint32_t> speed;
    std::optional<char> parity;
    std::optional<std::uint8_t> data_bits, stop_bits, transceiver;
    std::optional<bool> dtr, rts;
    std::uint8_t address = 17;               // the first of `addresses`
    std::vector<std::uint8_t> addresses{17};  // sync and check-time take a list
    std::string workdir;                      // -C: com.ini and port.out there
    bool traffic_log = true;
    std::int64_t traffic_log_rotate = 0;      // bytes; 0: port.out grows
    bool json = false;                        // check-time, sync, scan
    int connect_wait_ms = 0;
    bool verbose = false;
    bool help = false, version = false;

    CliCommand command = CliCommand::ReadTime;
    std::optional<ClockTime> at;  // set-time --at
    bool switched_on = false;         // sound on, server on, polarity inverse
    std::uint8_t level = 0;           // brightness
    std::uint8_t zone = 0;            // timezone
    std::uint8_t channel_mask = 0;    // channels write
    std::uint8_t offset_channel = 0;  // offset write: 1..8, 0 for all
    std::uint8_t offset_value = 0;    // offset write: 1..23, 0 for off
    std::uint8_t identity_address = 0;  // identity
    std::uint8_t new_address = 0;     // set-address
    std::uint32_t speed_arg = 0;  // set-baud
    std::int32_t signed_arg = 0;  // signed-value
    int samples = 0;              // check-time, sync
    bool samples_given = false;   // --samples was given: sync measures them all
    std::string port_name;        // port set
    // sync
    double max_offset_ms = 10;
    int every_s = 0;  // 0: one round
    int min_every_s = 0;  // with every_s: rounds never come sooner than this (0: 60 s, or every_s when shorter)
    int retry_after_s = 0;  // with every_s: a failed controller is tried again after this (0: 60 s), doubling up to every_s
    bool ignore_pc_sync = false;
    std::string metrics_file;  // Prometheus text format after every round
    // config
    std::string profile_path;  // "-": standard output (save)
    bool dry_run = false;      // apply: say the writes, send none
    // scan
    std::uint8_t scan_from = 0, scan_to = 239;
    int scan_timeout_ms = 0;  // 0: from the line's speed
    std::vector<std::uint32_t> scan_speeds;  // --speeds: each asked in turn; empty: the port's own
};

struct CliParse {
    CliOptions options;
    std::string error;  // empty when the command line is good
};

// Reads the whole command line; nothing is opened or sent.
CliParse parse_cli(const std::vector<std::string>& args);

// The text of --help: every command, then the options.
std::string cli_usage();
// The words a shell may complete: with no command, the commands and the
// options for all of them; with one, its second words and its own options;
// for "--port" the ports present (and STUB), for "--speed" the speeds.
std::vector<std::string> cli_completion_words(const std::string& command);
// The options of one group (see command_table.h), as they are spelled.
std::vector<std::string> cli_option_names(unsigned group);

