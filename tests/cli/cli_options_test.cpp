// clockctl's command line: what each command line means, and which are
// refused with which reason, before anything is sent.
#include "cli_commands.h"
#include "cli_options.h"
#include "command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {
using Args = std::vector<std::string>;

// One line that must be accepted: its words without the program's name, the command it must
// select, and a check on the parsed options.
struct Accepted {
    Args args;
    CliCommand command;
    // Called for each row, so it must not be left empty; a command with nothing of its own to
    // check returns true.
    std::function<bool(const CliOptions&)> holds;  // what the line must have set
};

TEST(CliParse, EachCommandWithItsArguments) {
    // Rows without options pin the defaults, such as 6 samples and 10 ms for sync; the others pin
    // conversions. 29 February 2024 is a Thursday and must give 5, so the week counts from Sunday
    // as 1. The channel list 1,3,8 sets bits 0, 2 and 7: 0x01 + 0x04 + 0x80 = 0x85. In an address
    // list 0x28 is 40, the order given is kept, and the first address also becomes o.address. For
    // offset write, "all" is stored as channel 0 and "off" as value 0.
    const std::vector<Accepted> cases = {
        {{"set-time"}, CliCommand::SetTime, [](const CliOptions& o) { return !o.at; }},
        {{"set-time", "--at", "2024-02-29 23:59:58"}, CliCommand::SetTime,
         [](const CliOptions& o) { return o.at && o.at->day == 29 && o.at->day_of_week == 5 && o.at->second == 58; }},
        {{"read-time"}, CliCommand::ReadTime, [](const CliOptions&) { return true; }},
        {{"check-time"}, CliCommand::CheckTime, [](const CliOptions& o) { return o.samples == 6 && !o.json; }},
        {{"check-time", "--samples", "0", "--json"}, CliCommand::CheckTime,
         [](const CliOptions& o) { return o.samples == 0 && o.json; }},
        {{"sync"}, CliCommand::Sync,
         [](const CliOptions& o) { return o.samples == 6 && o.max_offset_ms == 10 && o.every_s == 0; }},
        {{"sync", "--max-offset", "2.5", "--every", "3600", "--ignore-pc-sync", "--samples", "12"}, CliCommand::Sync,
         [](const CliOptions& o) {
             // A period alone leaves retry_after_s at 0, the mark that no --retry-after was given;
             // the parser refuses an explicit 0, so the two cannot be confused. 2.5 is exact in
             // binary, so comparing it with == is sound.
             return o.max_offset_ms == 2.5 && o.every_s == 3600 && o.ignore_pc_sync && o.samples == 12 &&
                    o.retry_after_s == 0;
         }},
        {{"sync", "--every", "600", "--retry-after", "30"}, CliCommand::Sync,
         [](const CliOptions& o) { return o.every_s == 600 && o.retry_after_s == 30; }},
        {{"--address", "17,0x28,18", "sync"}, CliCommand::Sync,
         [](const CliOptions& o) { return o.addresses == std::vector<std::uint8_t>{17, 40, 18} && o.address == 17; }},
        {{"config", "save", "-"}, CliCommand::ConfigSave, [](const CliOptions& o) { return o.profile_path == "-"; }},
        {{"config", "apply", "p.conf", "--dry-run"}, CliCommand::ConfigApply,
         [](const CliOptions& o) { return o.profile_path == "p.conf" && o.dry_run; }},
        {{"--address", "17,18", "config", "apply", "--dry-run", "p.conf"}, CliCommand::ConfigApply,
         [](const CliOptions& o) { return o.addresses.size() == 2 && o.dry_run; }},
        {{"scan"}, CliCommand::Scan,
         [](const CliOptions& o) { return o.scan_from == 0 && o.scan_to == 239 && o.scan_timeout_ms == 0; }},
        {{"scan", "--from", "10", "--to", "10", "--timeout", "100", "--json"}, CliCommand::Scan,
         [](const CliOptions& o) { return o.scan_from == 10 && o.scan_to == 10 && o.scan_timeout_ms == 100 && o.json; }},
        {{"brightness", "0x7"}, CliCommand::Brightness, [](const CliOptions& o) { return o.level == 7; }},
        {{"sound", "on"}, CliCommand::Sound, [](const CliOptions& o) { return o.switched_on; }},
        {{"server", "off"}, CliCommand::Server, [](const CliOptions& o) { return !o.switched_on; }},
        {{"polarity", "inverse"}, CliCommand::Polarity, [](const CliOptions& o) { return o.switched_on; }},
        {{"polarity", "direct"}, CliCommand::Polarity, [](const CliOptions& o) { return !o.switched_on; }},
        {{"timezone", "15"}, CliCommand::TimeZone, [](const CliOptions& o) { return o.zone == 15; }},
        {{"channels", "read"}, CliCommand::ChannelsRead, [](const CliOptions&) { return true; }},
        {{"channels", "write", "1,3,8"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 0x85; }},
        {{"channels", "write", "0x05"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 5; }},
        // A bare number is a mask: 8 is channel 4; one channel is 8, or ch8.
        {{"channels", "write", "8"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 0x08; }},
        {{"channels", "write", "8,"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 0x80; }},
        {{"channels", "write", "ch8"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 0x80; }},
        {{"channels", "write", "ch1,ch3"}, CliCommand::ChannelsWrite, [](const CliOptions& o) { return o.channel_mask == 5; }},
        {{"offset", "write", "all", "off"}, CliCommand::OffsetWrite,
         [](const CliOptions& o) { return o.offset_channel == 0 && o.offset_value == 0; }},
        {{"offset", "write", "8", "23"}, CliCommand::OffsetWrite,
         [](const CliOptions& o) { return o.offset_channel == 8 && o.offset_value == 23; }},
        {{"offset", "read"}, CliCommand::OffsetRead, [](const CliOptions&) { return true; }},
        {{"eeprom"}, CliCommand::Eeprom, [](const CliOptions&) { return true; }},
        {{"identity"}, CliCommand::Identity, [](const CliOptions& o) { return o.identity_address == 0; }},
        {{"identity", "240"}, CliCommand::Identity, [](const CliOptions& o) { return o.identity_address == 240; }},
        {{"set-address", "239"}, CliCommand::SetAddress, [](const CliOptions& o) { return o.new_address == 239; }},
        {{"set-baud", "38400"}, CliCommand::SetBaud, [](const CliOptions& o) { return o.speed_arg == 38400; }},
        {{"signed-value", "-99"}, CliCommand::SignedValue, [](const CliOptions& o) { return o.signed_arg == -99; }},
        {{"port"}, CliCommand::PortShow, [](const CliOptions&) { return true; }},
        {{"--speed", "9600", "port", "set", "ttyUSB0"}, CliCommand::PortSet,
         [](const CliOptions& o) { return o.port_name == "ttyUSB0" && o.speed == 9600u; }},
        // The port's settings and the global options go anywhere on the line.
        {{"read-time", "--port", "STUB", "--parity", "S", "--dtr", "--rts", "0", "-C", "/tmp", "--verbose"},
         CliCommand::ReadTime,
         [](const CliOptions& o) {
             // Parity S is stored as the letter Z. --dtr stands here without a value and means on:
             // the parser must see that --rts is the next option and not take it as the value,
             // while the 0 after --rts does belong to it.
             return o.port == "STUB" && o.parity == 'Z' && o.dtr == true && o.rts == false && o.workdir == "/tmp" &&
                    o.verbose;
         }},
        {{"--traffic-log", "1M", "--connect-wait", "500", "--no-dtr", "eeprom"}, CliCommand::Eeprom,
         [](const CliOptions& o) {
             // The suffix M counts in binary: 1M is 1 << 20, or 1048576 bytes. --no-dtr is another
             // way to write --dtr 0.
             return o.traffic_log && o.traffic_log_rotate == 1 << 20 && o.connect_wait_ms == 500 && o.dtr == false;
         }},
        {{"--traffic-log", "off", "eeprom"}, CliCommand::Eeprom, [](const CliOptions& o) { return !o.traffic_log; }},
    };
    // The checks are EXPECT, not ASSERT, so one wrong row does not hide the rows after it; the
    // printed words tell which row failed.
    for (const Accepted& c : cases) {
        const CliParse p = parse_cli(c.args);
        // An empty error is how the parser says that it accepted the line.
        EXPECT_EQ(p.error, "") << testing::PrintToString(c.args);
        EXPECT_EQ(p.options.command, c.command) << testing::PrintToString(c.args);
        EXPECT_TRUE(c.holds(p.options)) << testing::PrintToString(c.args);
    }
}

TEST(CliParse, HelpAndVersionEndTheChecks) {
    // Help wins over mistakes on either side of it: the words after -h are no command, and "sound
    // maybe" without --help would be refused for its argument.
    for (const Args& a : std::vector<Args>{{"--help"}, {"-h", "nonsense", "words"}, {"sound", "maybe", "--help"}}) {
        const CliParse p = parse_cli(a);
        EXPECT_EQ(p.error, "") << testing::PrintToString(a);
        EXPECT_TRUE(p.options.help);
    }
    EXPECT_TRUE(parse_cli({"--version"}).options.version);
}

TEST(CliParse, RefusedWithTheReason) {
    // Many rows sit one step outside a range, so that a shifted bound shows: 13 samples, level 16,
    // channel 9, offset 24, new address 240, identity 256, signed value 100. Others pair words
    // that are valid alone but not together: --from 50 with --to 10, --retry-after without
    // --every, an address list with a command for one clock. In "--rts -1" the -1 must be read as
    // a bad value, not as an unknown option. When a limit changes, its row and its text change
    // with it.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{}, "команда не указана"},
        {{"frobnicate"}, "неизвестная команда или неверные аргументы: 'frobnicate'"},
        {{"read-time", "now"}, "неизвестная команда или неверные аргументы: 'read-time'"},
        {{"--bogus", "1", "read-time"}, "неизвестный параметр '--bogus'"},
        {{"--foo"}, "неизвестный параметр '--foo'"},
        {{"read-time", "--bogus"}, "неизвестный параметр '--bogus'"},
        {{"port", "set", "X", "--dtr", "2"}, "--dtr: 0 или 1, а не '2'"},
        {{"--rts", "-1", "read-time"}, "--rts: 0 или 1, а не '-1'"},
        {{"--speed", "12345", "read-time"}, "--speed: одна из 110 300 600 1200 2400 4800 9600 14400 19200 38400 56000 "
                                            "57600 115200, а не '12345'"},
        {{"read-time", "--speed"}, "--speed: нужно значение"},
        {{"-C"}, "-C: нужна папка"},
        {{"set-time", "--at", "2024-02-30 00:00:00"}, "set-time --at"},
        {{"set-time", "extra"}, "set-time принимает только --at"},
        {{"check-time", "--samples", "13"}, "check-time --samples: от 0 до 12"},
        {{"sync", "extra"}, "sync принимает только параметры"},
        {{"brightness", "16"}, "brightness: уровень от 0 до 15"},
        {{"sound", "loud"}, "sound: on или off"},
        {{"polarity", "on"}, "polarity: direct или inverse"},
        {{"timezone", "-1"}, "timezone: от 0 до 15"},
        {{"channels"}, "channels: read, или write MASK"},
        {{"channels", "write", "1,9"}, "channels write: маска"},
        {{"channels", "write", "ch9"}, "channels write: маска"},
        {{"channels", "write", ","}, "channels write: маска"},
        {{"offset", "write", "9", "1"}, "offset write: канал от 1 до 8 или all, а не '9'"},
        {{"offset", "write", "1", "24"}, "offset write: значение от 1 до 23 или off, а не '24'"},
        {{"offset", "write", "1"}, "offset write: КАНАЛ|all ЗНАЧЕНИЕ|off"},
        {{"offset"}, "offset: read, или write CHANNEL|all VALUE|off"},
        {{"identity", "256"}, "identity: адрес от 0 до 255"},
        {{"set-address", "240"}, "set-address: новый адрес от 0 до 239"},
        {{"set-baud", "2400"}, "set-baud: одна из 38400 19200 9600 4800 1200"},
        {{"signed-value", "100"}, "signed-value: от -99 до 99"},
        {{"port", "set", "two words"}, "port set: имя порта от 1 до 99 знаков без пробелов"},
        {{"--speed", "1234", "port", "set", "COM1"}, "--speed: одна из 110"},
        {{"port", "show"}, "port: без аргументов, или set NAME [options]"},
        {{"scan", "--from", "50", "--to", "10"}, "scan: --from не может быть больше --to"},
        {{"scan", "--to", "240"}, "--to: адрес от 0 до 239"},
        {{"sync", "--every", "1h"}, "--every: секунды, от 1 до 604800"},
        {{"sync", "--retry-after", "60"}, "--retry-after применяется только с --every"},
        {{"config", "diff", "-"}, "config diff: нужен файл, а не -"},
        {{"config", "save"}, "config: save FILE, или diff FILE, или apply [--dry-run] [--json] FILE"},
        {{"config", "diff", "--dry-run", "p"}, "--dry-run не применяется с config"},
        {{"--address", "17,18", "config", "save", "p"}, "--address: список применяется только с"},
        {{"sync", "--every", "60", "--retry-after", "0"}, "--retry-after: секунды, от 1 до 604800"},
        {{"check-time", "--max-offset", "5"}, "--max-offset не применяется с check-time"},
        {{"sound", "on", "--json"}, "--json не применяется с sound"},
        {{"sync", "--from", "3"}, "--from не применяется с sync"},
        {{"--address", "17,18", "sound", "on"}, "--address: список применяется только с sync, check-time, config diff и config apply"},
        {{"--address", "17,17", "sync"}, "--address: адрес 17 дан дважды"},
        {{"--port", "", "read-time"}, "--port: имя от 1 до 99 знаков"},
        {{"--parity", "X", "read-time"}, "--parity: одна из N E O M S, а не 'X'"},
        {{"--transceiver", "9", "read-time"}, "--transceiver: от 0 до 8"},
        {{"--traffic-log", "12", "sync"}, "--traffic-log: on, off или размер не меньше 4k"},
    };
    for (const auto& [args, reason] : cases) {
        const CliParse p = parse_cli(args);
        // rfind with position 0 looks only at the start of the error, so a row may give just the
        // beginning of a long message, as "--speed: одна из 110" does. The text must not be empty,
        // since an empty one matches every error, even none.
        EXPECT_EQ(p.error.rfind(reason, 0), 0u) << testing::PrintToString(args) << " gave: " << p.error;
    }
}
}  // namespace

namespace {
// Finds word anywhere in text, also inside a longer word; the callers add leading blanks or dashes
// to make the match narrower.
bool contains(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

// --help is made from the tables: every command with its words, every option.
TEST(CliTables, HelpNamesEveryCommandAndOption) {
    const std::string help = cli_usage();
    for (const CliCommandSpec& c : cli_commands()) {
        // Two blanks, the name and, if there is one, the second word, as in "  config save". sub
        // is null for a command of one word and must be tested before it is joined.
        std::string words = std::string("  ") + c.name + (c.sub ? std::string(" ") + c.sub : "");
        EXPECT_TRUE(contains(help, words)) << words;
    }
    // The casts give the braced list a single element type, which the loop needs to deduce it. A
    // new option group has to be added here by hand, or its options go unchecked.
    for (unsigned group :
         {unsigned(ForAll), unsigned(JsonOutput), unsigned(SyncOptions), unsigned(ScanOptions), unsigned(ConfigOptions)})
        for (const std::string& opt : cli_option_names(group)) EXPECT_TRUE(contains(help, opt)) << opt;
}

// A command shows in its syntax every option of its own that it takes, and
// is refused each option of the others.
TEST(CliTables, EachCommandShowsTheOptionsItTakes) {
    // Goes through every pairing of a command with an option from the four groups. The ForAll
    // group is left out, as its options belong to no single command.
    for (const CliCommandSpec& c : cli_commands()) {
        for (unsigned group : {unsigned(JsonOutput), unsigned(SyncOptions), unsigned(ScanOptions), unsigned(ConfigOptions)}) {
            for (const std::string& opt : cli_option_names(group)) {
                // Compares two truths, so it fails both ways: when the syntax text lacks an option
                // that the command's mask allows, and when it shows one that the mask does not.
                // c.options is a set of bits, one group or more.
                EXPECT_EQ(contains(c.syntax, opt), (c.options & group) != 0) << c.name << " " << opt;
                Args line = {c.name};
                if (c.sub) line.push_back(c.sub);
                line.push_back(opt);
                // The three options named here are switches. The others get "1" as their value, so
                // that the line is not refused merely because a value is missing. A new switch in
                // these groups belongs in this condition.
                if (opt != "--json" && opt != "--ignore-pc-sync" && opt != "--dry-run") line.push_back("1");
                const CliParse p = parse_cli(line);
                if (!(c.options & group)) {
                    // Only options outside the command's mask are judged by the parse. A line with
                    // an allowed option may still lack a required argument, such as the file in
                    // "config save", so an error there proves nothing.
                    EXPECT_FALSE(p.error.empty()) << testing::PrintToString(line);
                }
            }
        }
    }
}

TEST(CliTables, CompletionWordsComeFromTheTables) {
    // The empty word asks for what can stand first on the line: the commands and the options
    // common to all of them.
    const std::vector<std::string> top = cli_completion_words("");
    // Compares whole words, unlike contains() above, so "--every" is not found in "--min-every".
    auto has = [](const std::vector<std::string>& v, const std::string& w) {
        return std::find(v.begin(), v.end(), w) != v.end();
    };
    for (const CliCommandSpec& c : cli_commands()) EXPECT_TRUE(has(top, c.name)) << c.name;
    EXPECT_TRUE(has(top, "--port"));
    EXPECT_FALSE(has(top, "--json")) << "an option of some commands only";
    // channels has two entries in the command table, read and write, so its name would come twice
    // if the words were not made unique.
    EXPECT_EQ(std::count(top.begin(), top.end(), "channels"), 1) << "each word once";

    // Vectors compare element by element, so the order of the words is checked as well as their
    // presence. A command with second words completes to those; one without, like sync below,
    // completes to its own options.
    EXPECT_EQ(cli_completion_words("channels"), (std::vector<std::string>{"read", "write"}));
    EXPECT_EQ(cli_completion_words("sync"),
              (std::vector<std::string>{"--max-offset", "--every", "--min-every", "--retry-after", "--ignore-pc-sync", "--metrics-file", "--samples", "--json"}));
    EXPECT_EQ(cli_completion_words("set-time"), (std::vector<std::string>{"--at"}));
    // A known command without options of its own and an unknown word both give an empty list, not
    // an error.
    EXPECT_TRUE(cli_completion_words("eeprom").empty());
    EXPECT_TRUE(cli_completion_words("nonsense").empty());
}
}  // namespace

// The service tries a failed controller again after the first delay,
// doubled for each round in a row it fails, and never later than the period.
TEST(SyncSchedule, RetriesComeSoonerThanThePeriod) {
    // The delay is first_s * 2^(failures - 1), cut to period_s. With 60 s first and a period of
    // 3600 s, failure 6 gives 60 * 32 = 1920, and failure 7 would give 3840 and is cut to 3600.
    // The row with 1000 failures demands that the cut also holds where plain doubling would long
    // have overflowed. With a period of 30 s even the first retry is cut, from 60 to 30.
    struct Case {
        int failures, first_s, period_s;
        long long delay_s;
    } cases[] = {
        {1, 60, 3600, 60},   {2, 60, 3600, 120},  {3, 60, 3600, 240},       {6, 60, 3600, 1920},
        {7, 60, 3600, 3600}, {1000, 60, 3600, 3600}, {1, 60, 30, 30}, {1, 1, 604800, 1},
    };
    // The message repeats the three inputs, because the compared numbers alone do not tell which
    // row failed.
    for (const Case& c : cases)
        EXPECT_EQ(retry_delay_s(c.failures, c.first_s, c.period_s), c.delay_s)
            << c.failures << " failures, first " << c.first_s << " s, period " << c.period_s << " s";
}
