#include "cli_options.h"

#include "commands.h"
#include "port_choices.h"
#include "transceiver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

const char kCliUsage[] =
    "usage: clockctl [-C DIR] [options] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  set-time [--at \"YYYY-MM-DD HH:MM:SS\"]  write the PC's local time (or the given one)\n"
    "  read-time                        read the controller's date and time\n"
    "  check-time [--samples N] [--json]\n"
    "                                   measure the controller's offset to the PC's clock, changing\n"
    "                                   nothing; N reads after the second changed narrow it (6)\n"
    "  sync [--max-offset MS] [--every SECONDS] [--ignore-pc-sync] [--samples N] [--json]\n"
    "                                   measure each controller and set those off by more than MS\n"
    "                                   (10), then verify; with --every, a round every SECONDS\n"
    "                                   until SIGTERM or SIGINT\n"
    "  scan [--from A] [--to B] [--timeout MS] [--json]\n"
    "                                   ask addresses A..B (0..239) for their identity; prints\n"
    "                                   \"ADDRESS ID ID ID\" for each controller that answers\n"
    "  brightness LEVEL                 display brightness (0..15; the controller takes 4..7)\n"
    "  sound on|off\n"
    "  server on|off                    server mode (passing data on to USB)\n"
    "  polarity direct|inverse          output polarity\n"
    "  timezone N                       time zone +0..+15\n"
    "  channels read\n"
    "  channels write MASK              MASK as a number (0x05) or channel list (1,3,8)\n"
    "  offset write CHANNEL|all VALUE|off   per-channel offset 1..23\n"
    "  offset read\n"
    "  eeprom                           the first 32 EEPROM cells\n"
    "  identity [ADDRESS]               read the identity (default address 240)\n"
    "  set-address NEW                  change the controller's address (0..239)\n"
    "  set-baud SPEED                   change the controller's speed (38400 19200 9600 4800 1200)\n"
    "  signed-value N                   send a signed value (-99..99)\n"
    "  port                             print the port settings in effect, one key=value a line\n"
    "  port set NAME [--speed N] [--data-bits N] [--parity N|E|O|M|S] [--stop-bits 1|2]\n"
    "           [--transceiver 0-7] [--dtr 0|1] [--rts 0|1]\n"
    "                                   write entry 0 of com.ini; fields not given are kept\n"
    "\n"
    "Options (override entry 0 of com.ini in the working directory):\n"
    "  -C DIR             read com.ini and write port.out in DIR, as if started there\n"
    "  --port NAME  --speed N  --parity N|E|O|M|S  --data-bits 7|8  --stop-bits 1|2\n"
    "  --transceiver 0..7  --dtr [0|1] | --no-dtr  --rts [0|1] | --no-rts\n"
    "  --address N[,N...] controller address, decimal or 0x hex (default 17); a list for\n"
    "                     sync and check-time\n"
    "  --connect-wait MS  TCP ports: wait up to MS for the link before the first request\n"
    "  --traffic-log on|off|SIZE\n"
    "                     port.out: kept (on, the default), not written (off), or moved to\n"
    "                     port.out.1 when it passes SIZE bytes (suffix k or M)\n"
    "  --verbose          show the port layer's diagnostics on standard error\n"
    "  --help  --version\n"
    "\n"
    "Exit status: 0 done (sync: every controller within the threshold; scan: a controller\n"
    "answered), 1 the controller or the link failed (sync: a controller did not answer or\n"
    "is still off; scan: none answered), 2 usage error, 3 port not opened, 4 sync: the PC's\n"
    "clock is not synchronised and nothing was set.\n";

namespace {
// A whole number in [lo, hi], decimal or 0x-hexadecimal.
std::optional<long long> whole(const std::string& text, long long lo, long long hi) {
    if (text.empty()) return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : (text[0] == '-' || text[0] == '+' ? text.substr(1) : text);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || v < lo || v > hi) return std::nullopt;
    return v;
}

// A list of addresses, like 17,18,0x28: each 0..255, none twice.
std::optional<std::vector<std::uint8_t>> address_list(const std::string& text, std::string& why) {
    std::vector<std::uint8_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto a = whole(item, 0, 255);
        if (!a) {
            why = "'" + item + "' is not an address 0 to 255";
            return std::nullopt;
        }
        for (std::uint8_t seen : out)
            if (seen == *a) {
                why = "address " + std::to_string(*a) + " is given twice";
                return std::nullopt;
            }
        out.push_back(std::uint8_t(*a));
    }
    if (out.empty() || text.back() == ',') {
        why = "an empty entry";
        return std::nullopt;
    }
    return out;
}

// A plain decimal number (like 2.5) in (0, hi].
std::optional<double> positive(const std::string& text, double hi) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno || *end || !(v > 0) || v > hi) return std::nullopt;
    return v;
}

// A size in bytes: 1048576, 1024k or 1M.
std::optional<std::int64_t> byte_size(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1024 * 1024;
    if (unit != 1) digits.pop_back();
    auto n = whole(digits, 1, 1024LL * 1024 * 1024 * 1024 / unit);
    if (!n || digits[0] == '-' || digits[0] == '+') return std::nullopt;
    return *n * unit;
}

std::optional<std::uint8_t> channel_mask(const std::string& text) {
    if (text.find(',') == std::string::npos) {
        if (auto v = whole(text, 0, 255)) return std::uint8_t(*v);
        return std::nullopt;
    }
    // A list of channel numbers, like 1,3,8.
    std::uint8_t mask = 0;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto ch = whole(item, 1, 8);
        if (!ch) return std::nullopt;
        mask = std::uint8_t(mask | (1u << (*ch - 1)));
    }
    return mask;
}
}  // namespace

std::optional<ClockTime> parse_clock_time(const std::string& text) {
    int y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
    if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    time_t when = timegm(&t);
    tm back{};
    gmtime_r(&when, &back);
    if (back.tm_mday != d) return std::nullopt;  // 31 April and the like
    ClockTime c{};
    c.year = std::uint16_t(y);
    c.month = std::uint8_t(mo);
    c.day = std::uint8_t(d);
    c.hour = std::uint8_t(h);
    c.minute = std::uint8_t(mi);
    c.second = std::uint8_t(s);
    c.day_of_week = std::uint8_t(back.tm_wday + 1);
    return c;
}

CliParse parse_cli(const std::vector<std::string>& args) {
    CliParse p;
    CliOptions& o = p.options;
    std::vector<std::string> words;
    std::vector<std::string> given;  // options that belong to some commands only
    auto fail = [&](const std::string& msg) {
        p.error = msg;
        return p;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") o.help = true;
        else if (a == "--version") o.version = true;
        else if (a == "--verbose" || a == "-v") o.verbose = true;
        else if (a == "--dtr" || a == "--rts") {
            // A line flag, or with 0 or 1 after it, the line's state.
            bool up = true;
            if (i + 1 < args.size() && (args[i + 1] == "0" || args[i + 1] == "1")) up = args[++i] == "1";
            (a == "--dtr" ? o.dtr : o.rts) = up;
        } else if (a == "--no-dtr") o.dtr = false;
        else if (a == "--no-rts") o.rts = false;
        else if (a == "--json" || a == "--ignore-pc-sync") {
            (a == "--json" ? o.json : o.ignore_pc_sync) = true;
            given.push_back(a);
        } else if (a == "-C") {
            if (!value(v) || v.empty()) return fail("-C needs a folder");
            o.workdir = v;
        } else if (a.rfind("--", 0) == 0 && a != "--at" && a != "--samples") {
            if (!value(v)) return fail(a + " needs a value");
            if (a == "--port") {
                if (v.empty() || v.size() > 99) return fail("--port: a name of 1 to 99 characters");
                o.port = v;
            } else if (a == "--speed") {
                auto n = whole(v, 1, 4000000);
                if (!n) return fail("--speed: a speed in bit/s, not '" + v + "'");
                o.speed = std::uint32_t(*n);
            } else if (a == "--parity") {
                if (v == "S") v[0] = 'Z';  // space, as com.ini stores it
                if (v.size() != 1 || std::string(kParityLetters).find(v[0]) == std::string::npos)
                    return fail("--parity: one of N E O M S, not '" + v + "'");
                o.parity = v[0];
            } else if (a == "--data-bits") {
                if (v != "7" && v != "8") return fail("--data-bits: 7 or 8");
                o.data_bits = std::uint8_t(v[0] - '0');
            } else if (a == "--stop-bits") {
                if (v != "1" && v != "2") return fail("--stop-bits: 1 or 2");
                o.stop_bits = std::uint8_t(v[0] - '0');
            } else if (a == "--transceiver") {
                auto n = whole(v, 0, kTransceiverTypeCount - 1);
                if (!n) return fail("--transceiver: 0 to 7");
                o.transceiver = std::uint8_t(*n);
            } else if (a == "--address") {
                std::string why;
                auto list = address_list(v, why);
                if (!list) return fail("--address: " + why + " (0 to 255, decimal or 0x hexadecimal, a list like 17,18,40)");
                o.addresses = *list;
                o.address = list->front();
            } else if (a == "--traffic-log") {
                if (v == "on" || v == "off") {
                    o.traffic_log = v == "on";
                } else if (auto size = byte_size(v); size && *size >= 4096) {
                    o.traffic_log_rotate = *size;
                } else {
                    return fail("--traffic-log: on, off or a size of at least 4k (like 1M), not '" + v + "'");
                }
            } else if (a == "--max-offset") {
                auto ms = positive(v, 3600000);
                if (!ms) return fail("--max-offset: milliseconds above 0, like 10 or 2.5");
                o.max_offset_ms = *ms;
                given.push_back(a);
            } else if (a == "--every") {
                auto n = whole(v, 1, 7 * 24 * 3600);
                if (!n || v[0] == '-' || v[0] == '+') return fail("--every: seconds, 1 to 604800");
                o.every_s = int(*n);
                given.push_back(a);
            } else if (a == "--from" || a == "--to") {
                auto n = whole(v, 0, kDefaultAddress - 1);
                if (!n || v[0] == '-' || v[0] == '+') return fail(a + ": an address 0 to 239");
                (a == "--from" ? o.scan_from : o.scan_to) = std::uint8_t(*n);
                given.push_back(a);
            } else if (a == "--timeout") {
                auto n = whole(v, 1, 10000);
                if (!n || v[0] == '-' || v[0] == '+') return fail("--timeout: milliseconds, 1 to 10000");
                o.scan_timeout_ms = int(*n);
                given.push_back(a);
            } else if (a == "--connect-wait") {
                auto n = whole(v, 0, 600000);
                if (!n) return fail("--connect-wait: milliseconds, 0 to 600000");
                o.connect_wait_ms = int(*n);
            } else {
                return fail("unknown option '" + a + "'");
            }
        } else {
            words.push_back(a);
            if ((a == "--at" || a == "--samples") && i + 1 < args.size()) words.push_back(args[++i]);
        }
    }
    if (o.help || o.version) return p;
    if (words.empty()) return fail("no command given");

    const std::string cmd = words[0];
    const size_t n = words.size();
    auto arg = [&](size_t k) { return k < n ? words[k] : std::string(); };
    auto expect_args = [&](size_t count) { return n == count + 1; };
    auto on_off = [&](const char* on, const char* off) -> bool {
        if (!expect_args(1) || (arg(1) != on && arg(1) != off)) return false;
        o.flag = arg(1) == on;
        return true;
    };

    if (cmd == "set-time") {
        o.command = CliCommand::SetTime;
        if (n == 3 && words[1] == "--at") {
            o.at = parse_clock_time(words[2]);
            if (!o.at) return fail("set-time --at: \"YYYY-MM-DD HH:MM:SS\" (years 2000 to 2099), not '" + words[2] + "'");
        } else if (n != 1) {
            return fail("set-time takes only --at \"YYYY-MM-DD HH:MM:SS\"");
        }
    } else if (cmd == "read-time" && expect_args(0)) {
        o.command = CliCommand::ReadTime;
    } else if (cmd == "check-time" || cmd == "sync") {
        o.command = cmd == "sync" ? CliCommand::Sync : CliCommand::CheckTime;
        o.samples = 6;
        if (n == 3 && words[1] == "--samples") {
            auto s = whole(words[2], 0, 12);
            if (!s) return fail(cmd + " --samples: 0 to 12");
            o.samples = int(*s);
        } else if (n != 1) {
            return fail(cmd + (cmd == "sync" ? " takes only options" : " takes only --samples N"));
        }
    } else if (cmd == "scan" && n == 1) {
        o.command = CliCommand::Scan;
        if (o.scan_from > o.scan_to) return fail("scan: --from must not be above --to");
    } else if (cmd == "brightness") {
        auto lv = expect_args(1) ? whole(arg(1), 0, 15) : std::nullopt;
        if (!lv) return fail("brightness: a level 0 to 15 (the controller takes 4 to 7)");
        o.command = CliCommand::Brightness;
        o.value = std::uint8_t(*lv);
    } else if (cmd == "sound") {
        if (!on_off("on", "off")) return fail("sound: on or off");
        o.command = CliCommand::Sound;
    } else if (cmd == "server") {
        if (!on_off("on", "off")) return fail("server: on or off");
        o.command = CliCommand::Server;
    } else if (cmd == "polarity") {
        if (!on_off("inverse", "direct")) return fail("polarity: direct or inverse");
        o.command = CliCommand::Polarity;
    } else if (cmd == "timezone") {
        auto z = expect_args(1) ? whole(arg(1), 0, 15) : std::nullopt;
        if (!z) return fail("timezone: 0 to 15 (hours, +0 to +15)");
        o.command = CliCommand::TimeZone;
        o.value = std::uint8_t(*z);
    } else if (cmd == "channels" && arg(1) == "read" && expect_args(1)) {
        o.command = CliCommand::ChannelsRead;
    } else if (cmd == "channels" && arg(1) == "write") {
        auto m = expect_args(2) ? channel_mask(arg(2)) : std::nullopt;
        if (!m) return fail("channels write: a mask 0..255 (like 0x05) or channels 1..8 (like 1,3,8)");
        o.command = CliCommand::ChannelsWrite;
        o.value = *m;
    } else if (cmd == "channels") {
        return fail("channels: read, or write MASK");
    } else if (cmd == "offset" && arg(1) == "read" && expect_args(1)) {
        o.command = CliCommand::OffsetRead;
    } else if (cmd == "offset" && arg(1) == "write") {
        if (!expect_args(3)) return fail("offset write: CHANNEL|all VALUE|off");
        auto ch = arg(2) == "all" ? std::optional<long long>(0) : whole(arg(2), 1, 8);
        if (!ch) return fail("offset write: channel 1 to 8 or all, not '" + arg(2) + "'");
        auto val = arg(3) == "off" ? std::optional<long long>(0) : whole(arg(3), 1, 23);
        if (!val) return fail("offset write: value 1 to 23 or off, not '" + arg(3) + "'");
        o.command = CliCommand::OffsetWrite;
        o.value = std::uint8_t(*ch);
        o.value2 = std::uint8_t(*val);
    } else if (cmd == "offset") {
        return fail("offset: read, or write CHANNEL|all VALUE|off");
    } else if (cmd == "eeprom" && expect_args(0)) {
        o.command = CliCommand::Eeprom;
    } else if (cmd == "identity" && n <= 2) {
        auto a = n == 2 ? whole(arg(1), 0, 255) : std::optional<long long>(0);
        if (!a) return fail("identity: an address 0 to 255");
        o.command = CliCommand::Identity;
        o.value = std::uint8_t(*a);
    } else if (cmd == "set-address") {
        auto a = expect_args(1) ? whole(arg(1), 0, kDefaultAddress - 1) : std::nullopt;
        if (!a) return fail("set-address: a new address 0 to 239");
        o.command = CliCommand::SetAddress;
        o.value = std::uint8_t(*a);
    } else if (cmd == "set-baud") {
        auto s = expect_args(1) ? whole(arg(1), 1, 4000000) : std::nullopt;
        if (!s || !speed_code(std::uint32_t(*s))) return fail("set-baud: one of 38400 19200 9600 4800 1200");
        o.command = CliCommand::SetBaud;
        o.speed_arg = std::uint32_t(*s);
    } else if (cmd == "signed-value") {
        auto v = expect_args(1) ? whole(arg(1), -99, 99) : std::nullopt;
        if (!v) return fail("signed-value: -99 to 99");
        o.command = CliCommand::SignedValue;
        o.signed_arg = std::int32_t(*v);
    } else if (cmd == "port" && n == 1) {
        o.command = CliCommand::PortShow;
    } else if (cmd == "port" && arg(1) == "set" && n == 3) {
        // The name must read back from com.ini as it was written: one word of
        // printable characters, and no longer than a port name can be.
        const std::string& name = words[2];
        bool printable = !name.empty() && name.size() <= 99;
        for (unsigned char c : name) printable = printable && c > ' ' && c != 0x7F;
        if (!printable) return fail("port set: a port name of 1 to 99 characters without blanks");
        if (o.speed && !speed_is_offered(*o.speed)) {
            std::string list;
            for (std::uint32_t sp : kOfferedSpeeds) list += " " + std::to_string(sp);
            return fail("port set --speed: one of" + list);
        }
        o.command = CliCommand::PortSet;
        o.port_name = name;
    } else if (cmd == "port") {
        return fail("port: no arguments, or set NAME [options]");
    } else {
        return fail("unknown command or wrong arguments: '" + cmd + "'");
    }
    // Options of some commands only: refused elsewhere rather than ignored.
    for (const std::string& opt : given) {
        const bool sync_option = opt == "--max-offset" || opt == "--every" || opt == "--ignore-pc-sync";
        const bool scan_option = opt == "--from" || opt == "--to" || opt == "--timeout";
        const bool fits = sync_option   ? o.command == CliCommand::Sync
                          : scan_option ? o.command == CliCommand::Scan
                                        : (o.command == CliCommand::Sync || o.command == CliCommand::Scan ||
                                           o.command == CliCommand::CheckTime);  // --json
        if (!fits) return fail(opt + " does not go with " + cmd);
    }
    if (o.addresses.size() > 1 && o.command != CliCommand::Sync && o.command != CliCommand::CheckTime)
        return fail("--address: a list goes only with sync and check-time");
    return p;
}
