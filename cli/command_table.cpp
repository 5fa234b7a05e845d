#include "command_table.h"

#include "cli_commands.h"
#include "cli_values.h"
#include "commands.h"
#include "port_choices.h"

#include <string>

std::string wrong_arguments(const CliCommandSpec& c) {
    // A command of several forms names them all: "channels: read, or write MASK".
    std::string forms;
    int count = 0;
    for (const CliCommandSpec& other : cli_commands()) {
        if (std::string(other.name) != c.name) continue;
        if (count++) forms += ", or ";
        std::string form = other.sub ? other.sub : "";
        if (other.syntax[0]) form += (form.empty() ? "" : " ") + std::string(other.syntax);
        forms += form.empty() ? "no arguments" : form;
    }
    if (count < 2) return "unknown command or wrong arguments: '" + std::string(c.name) + "'";
    return std::string(c.name) + ": " + forms;
}

std::string no_arguments(const CliCommandSpec& c, const Words& rest, CliOptions&) {
    return rest.empty() ? std::string() : wrong_arguments(c);
}

namespace {
// One value after the command: read by `read`, or refused with `why`.
template <typename Read>
std::string one_value(const Words& rest, const char* why, Read read) {
    if (rest.size() != 1 || !read(rest[0])) return why;
    return {};
}

// One number after the command, read by `read` into `field`.
template <typename Field, typename Read>
std::string number_argument(const Words& rest, Field& field, Read read, const char* why) {
    if (rest.size() != 1) return why;
    return take_number(field, read(rest[0]), why);
}

std::string set_time_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    if (rest.empty()) return {};
    if (rest.size() != 2 || rest[0] != "--at") return "set-time takes only --at \"YYYY-MM-DD HH:MM:SS\"";
    o.at = parse_clock_time(rest[1]);
    if (!o.at) return "set-time --at: \"YYYY-MM-DD HH:MM:SS\" (years 2000 to 2099), not '" + rest[1] + "'";
    return {};
}

std::string measuring_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    o.samples = 6;
    const std::string name = c.name;
    if (rest.empty()) return {};
    if (rest.size() == 2 && rest[0] == "--samples") {
        auto n = whole(rest[1], 0, 12);
        if (!n) return name + " --samples: 0 to 12";
        o.samples = int(*n);
        o.samples_given = true;
        return {};
    }
    return name + (c.id == CliCommand::Sync ? " takes only options" : " takes only --samples N");
}

std::string scan_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (!rest.empty()) return wrong_arguments(c);
    if (o.scan_from > o.scan_to) return "scan: --from must not be above --to";
    return {};
}

std::string brightness_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.value, [](const std::string& v) { return whole(v, 0, 15); },
        "brightness: a level 0 to 15 (the controller takes 4 to 7)");
}

// A switch of two words; o.flag is set for the first.
std::string switch_arguments(const Words& rest, CliOptions& o, const char* set, const char* clear, const char* why) {
    return one_value(rest, why, [&](const std::string& v) {
        o.flag = v == set;
        return v == set || v == clear;
    });
}

std::string sound_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "on", "off", "sound: on or off");
}

std::string server_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "on", "off", "server: on or off");
}

std::string polarity_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "inverse", "direct", "polarity: direct or inverse");
}

std::string timezone_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.value, [](const std::string& v) { return whole(v, 0, 15); },
        "timezone: 0 to 15 (hours, +0 to +15)");
}

std::string channels_write_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return one_value(rest,
                     "channels write: a mask 0..255 (8 is 0x08: channel 4) or channels 1..8 (like 1,3,8, or 8, "
                     "or ch8 for channel 8 alone)",
                     [&](const std::string& v) {
                         auto m = channel_mask(v);
                         if (m) o.value = *m;
                         return m.has_value();
                     });
}

std::string offset_write_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    if (rest.size() != 2) return "offset write: CHANNEL|all VALUE|off";
    auto ch = rest[0] == "all" ? std::optional<long long>(0) : whole(rest[0], 1, 8);
    if (!ch) return "offset write: channel 1 to 8 or all, not '" + rest[0] + "'";
    auto val = rest[1] == "off" ? std::optional<long long>(0) : whole(rest[1], 1, 23);
    if (!val) return "offset write: value 1 to 23 or off, not '" + rest[1] + "'";
    o.value = std::uint8_t(*ch);
    o.value2 = std::uint8_t(*val);
    return {};
}

std::string identity_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() > 1) return wrong_arguments(c);
    auto a = rest.empty() ? std::optional<long long>(0) : whole(rest[0], 0, 255);
    if (!a) return "identity: an address 0 to 255";
    o.value = std::uint8_t(*a);
    return {};
}

std::string set_address_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.value, [](const std::string& v) { return whole(v, 0, kDefaultAddress - 1); },
        "set-address: a new address 0 to 239");
}

std::string set_baud_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return one_value(rest, "set-baud: one of 38400 19200 9600 4800 1200", [&](const std::string& v) {
        auto n = whole(v, 1, 4000000);
        if (!n || !speed_code(std::uint32_t(*n))) return false;
        o.speed_arg = std::uint32_t(*n);
        return true;
    });
}

std::string signed_value_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.signed_arg, [](const std::string& v) { return whole(v, -99, 99); },
        "signed-value: -99 to 99");
}

std::string port_set_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() != 1) return wrong_arguments(c);
    // The name must read back from com.ini as it was written: one word of
    // printable characters, and no longer than a port name can be.
    const std::string& name = rest[0];
    bool printable = !name.empty() && name.size() <= 99;
    for (unsigned char ch : name) printable = printable && ch > ' ' && ch != 0x7F;
    if (!printable) return "port set: a port name of 1 to 99 characters without blanks";
    o.port_name = name;
    return {};
}

std::string profile_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() != 1 || rest[0].empty()) return wrong_arguments(c);
    if (rest[0] == "-" && c.id != CliCommand::ConfigSave) return std::string(c.name) + " " + c.sub + ": a file, not -";
    o.profile_path = rest[0];
    return {};
}

using C = CliCommand;
const CliCommandSpec kCliCommands[] = {
    {C::SetTime, "set-time", nullptr, "[--at \"YYYY-MM-DD HH:MM:SS\"]",
     "write the PC's local time (or the given one)", ForAll, set_time_arguments, nullptr, set_time_command, false},
    {C::ReadTime, "read-time", nullptr, "", "read the controller's date and time", ForAll, no_arguments, nullptr,
     read_time_command, false},
    {C::CheckTime, "check-time", nullptr, "[--samples N] [--json]",
     "measure the controller's offset to the PC's clock, changing\n"
     "nothing; N reads after the second changed narrow it (6)",
     JsonOutput, measuring_arguments, run_check_time, nullptr, true},
    {C::Sync, "sync", nullptr,
     "[--max-offset MS] [--every SECONDS [--retry-after SECONDS]] [--ignore-pc-sync] [--metrics-file PATH]"
     " [--samples N] [--json]",
     "measure each controller and set those off by more than MS\n"
     "(10), then verify; a measurement ends once it settles that\n"
     "(--samples N: all N refinements); with --every, a round\n"
     "every SECONDS until SIGTERM or SIGINT, and a controller\n"
     "that failed tried again sooner: after --retry-after (60),\n"
     "2x, 4x ... up to the period; --metrics-file: Prometheus metrics\n"
     "after every round (sets and drift kept in sync.state)",
     JsonOutput | SyncOptions, measuring_arguments, run_sync, nullptr, true},
    {C::Scan, "scan", nullptr, "[--from A] [--to B] [--timeout MS] [--json]",
     "ask addresses A..B (0..239) for their identity; prints\n"
     "\"ADDRESS ID ID ID\" for each controller that answers;\n"
     "--timeout MS: a controller may take this long after its\n"
     "request to start its reply (10; more for slow controllers)",
     JsonOutput | ScanOptions, scan_arguments, run_scan, nullptr, true},
    {C::Brightness, "brightness", nullptr, "LEVEL", "display brightness (0..15; the controller takes 4..7)", ForAll,
     brightness_arguments, nullptr, brightness_command, false},
    {C::Sound, "sound", nullptr, "on|off", "", ForAll, sound_arguments, nullptr, sound_command, false},
    {C::Server, "server", nullptr, "on|off", "server mode (passing data on to USB)", ForAll, server_arguments,
     nullptr, server_command, false},
    {C::Polarity, "polarity", nullptr, "direct|inverse", "output polarity", ForAll, polarity_arguments, nullptr,
     polarity_command, false},
    {C::TimeZone, "timezone", nullptr, "N", "time zone +0..+15", ForAll, timezone_arguments, nullptr,
     time_zone_command, false},
    {C::ChannelsRead, "channels", "read", "", "", ForAll, no_arguments, nullptr, read_channels_command, false},
    {C::ChannelsWrite, "channels", "write", "MASK", "MASK: a number is a mask (0x05, and 8 is\nchannel 4); channels: 1,3,8 or 8, or ch8", ForAll,
     channels_write_arguments, nullptr, write_channels_command, false},
    {C::OffsetRead, "offset", "read", "", "", ForAll, no_arguments, nullptr, read_offsets_command, false},
    {C::OffsetWrite, "offset", "write", "CHANNEL|all VALUE|off", "per-channel offset 1..23", ForAll,
     offset_write_arguments, nullptr, write_offset_command, false},
    {C::Eeprom, "eeprom", nullptr, "", "the first 32 EEPROM cells", ForAll, no_arguments, nullptr, eeprom_command,
     false},
    {C::Identity, "identity", nullptr, "[ADDRESS]", "read the identity (default address 240)", ForAll,
     identity_arguments, nullptr, identity_command, false},
    {C::SetAddress, "set-address", nullptr, "NEW", "change the controller's address (0..239)", ForAll,
     set_address_arguments, nullptr, set_address_command, false},
    {C::SetBaud, "set-baud", nullptr, "SPEED", "change the controller's speed (38400 19200 9600 4800 1200)", ForAll,
     set_baud_arguments, nullptr, set_baud_command, false},
    {C::SignedValue, "signed-value", nullptr, "N", "send a signed value (-99..99)", ForAll, signed_value_arguments,
     nullptr, signed_value_command, false},
    {C::PortShow, "port", nullptr, "", "print the port settings in effect, one key=value a line", ForAll,
     no_arguments, run_port_show, nullptr, false},
    {C::PortSet, "port", "set", "NAME [options]",
     "write entry 0 of com.ini with NAME and the port's options\n"
     "below (--speed ... --rts); fields not given are kept",
     ForAll, port_set_arguments, run_port_set, nullptr, false},
    {C::Ports, "ports", nullptr, "[--json]",
     "list the serial ports and converter channels found, each\n"
     "with what it is (--json: one array of name and description)",
     JsonOutput, no_arguments, run_ports, nullptr, false},
    {C::ConfigSave, "config", "save", "FILE",
     "read channels, offsets, zone and brightness into a profile\n"
     "(- for standard output); writes nothing to the controller",
     ForAll, profile_arguments, run_config_save, nullptr, true},
    {C::ConfigDiff, "config", "diff", "FILE",
     "the keys whose value differs between the controller and the\n"
     "profile; exit 1 when one does", ForAll, profile_arguments, run_config_diff, nullptr, true},
    {C::ConfigApply, "config", "apply", "[--dry-run] [--json] FILE",
     "save the controller's settings to FILE.before-TIME, write what\n"
     "differs (and sound, server, polarity when the file has them),\n"
     "read back and compare; --dry-run: say the writes, send none",
     JsonOutput | ConfigOptions, profile_arguments, run_config_apply, nullptr, true},
};
}  // namespace

std::span<const CliCommandSpec> cli_commands() { return kCliCommands; }

const CliCommandSpec& cli_command(CliCommand id) {
    for (const CliCommandSpec& c : kCliCommands)
        if (c.id == id) return c;
    return kCliCommands[0];
}
