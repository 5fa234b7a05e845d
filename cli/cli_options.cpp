/*
 * Turns the command line into a CliOptions and a command, driven by two tables: kOptions here and
 * the one behind cli_commands(). parse_cli walks the words once, letting each option's setter
 * store its value or return the reason for refusing it, and collects the other words. Only then
 * does it find the command, pass it the remaining words and check that the options given belong to
 * it, because options may stand before or after the command. The first error ends parsing. The
 * same tables supply the usage text, the completion words and the option names, so a new row
 * reaches those too.
 */
#include "cli_options.h"

#include "help_layout.h"

#include "language.h"

#include "cli_values.h"
#include "command_table.h"
#include "commands.h"
#include "port_rules.h"
#include "port_discovery.h"

#include <string>
#include <vector>

namespace {
// How an option takes its value.
enum class Takes {
    Nothing,
    Value,     // the next word
    LineBit,   // --dtr and --rts: a 0 or 1 may follow
    Argument,  // part of a command's arguments: passed to it with its value
};

// One row of kOptions. A Takes::Argument row has a null apply, which holds because parse_cli moves
// on to the next word before it would call it.
struct CliOptionSpec {
    const char* name;
    const char* alias;  // or nullptr
    Takes takes;
    unsigned group;  // ForAll, or the CliOptionGroup of the commands that take it
    // Sets the option from its value; empty, or why the value is refused.
    std::string (*apply)(CliOptions& o, const std::string& value);
};

// In these one-line setters the comma operator does the assignment first and then yields the empty
// string, which means no error.
std::string set_help(CliOptions& o, const std::string&) { return o.help = true, ""; }
std::string set_version(CliOptions& o, const std::string&) { return o.version = true, ""; }
std::string set_verbose(CliOptions& o, const std::string&) { return o.verbose = true, ""; }
std::string set_json(CliOptions& o, const std::string&) { return o.json = true, ""; }
std::string set_ignore_pc_sync(CliOptions& o, const std::string&) { return o.ignore_pc_sync = true, ""; }
std::string set_dry_run(CliOptions& o, const std::string&) { return o.dry_run = true, ""; }
// The value is empty when no 0 or 1 follows the option, so a bare --dtr turns the line on and only
// "0" turns it off.
std::string set_dtr(CliOptions& o, const std::string& v) { return o.dtr = v != "0", ""; }
std::string set_rts(CliOptions& o, const std::string& v) { return o.rts = v != "0", ""; }
std::string clear_dtr(CliOptions& o, const std::string&) { return o.dtr = false, ""; }
std::string clear_rts(CliOptions& o, const std::string&) { return o.rts = false, ""; }

std::string set_workdir(CliOptions& o, const std::string& v) {
    if (v.empty()) return _("-C: нужна папка");
    o.workdir = v;
    return {};
}

std::string set_port(CliOptions& o, const std::string& v) {
    if (!port_name_length_fits(v)) return format_text(_("--port: имя от 1 до %zu знаков"), kPortNameLongest);
    o.port = v;
    return {};
}

std::string set_speed(CliOptions& o, const std::string& v) {
    auto n = whole(v, 1, 4000000);
    // The range check has already bounded the number by 4000000, so converting it to 32 bits loses
    // nothing.
    if (!n || !speed_is_offered(std::uint32_t(*n))) return format_text(_("--speed: одна из%s, а не '%s'"), offered_speeds_text().c_str(), v.c_str());
    o.speed = std::uint32_t(*n);
    return {};
}

std::string set_parity(CliOptions& o, const std::string& value) {
    std::string v = value;
    if (v == "S") v[0] = 'Z';  // space, as com.ini stores it
    // The length is tested first, so v[0] is looked up only for a single character; an empty or
    // longer value goes straight to the message.
    if (v.size() != 1 || parity_index(v[0]) < 0)
        return format_text(_("--parity: одна из N E O M S, а не '%s'"), v.c_str());
    o.parity = v[0];
    return {};
}

std::string set_data_bits(CliOptions& o, const std::string& v) {
    // '8' - '0' gives 8. A character below '0' gives a negative difference that becomes a very
    // large unsigned number, so data_bits_fit has to refuse big values as well as small ones.
    if (v.size() != 1 || !data_bits_fit(unsigned(v[0] - '0'))) return _("--data-bits: 7 или 8");
    o.data_bits = std::uint8_t(v[0] - '0');
    return {};
}

std::string set_stop_bits(CliOptions& o, const std::string& v) {
    if (v.size() != 1 || !stop_bits_fit(unsigned(v[0] - '0'))) return _("--stop-bits: 1 или 2");
    o.stop_bits = std::uint8_t(v[0] - '0');
    return {};
}

std::string set_transceiver(CliOptions& o, const std::string& v) {
    // Choices are numbered from 0, so the highest accepted value is one less than their count; the
    // message is built from the same constant.
    return take_number(o.transceiver, whole(v, 0, kTransceiverChoices - 1),
                       format_text(_("--transceiver: от 0 до %d"), kTransceiverChoices - 1).c_str());
}

std::string set_address(CliOptions& o, const std::string& v) {
    std::string why;
    auto list = address_list(v, why);
    if (!list) return format_text(_("--address: %s (от 0 до 255, десятичный или шестнадцатеричный с 0x, список вида 17,18,40)"), why.c_str());
    o.addresses = *list;
    // Commands for one controller read address, the others addresses, so both are set together:
    // "17,18,40" gives 17 here. front() relies on address_list never returning an empty list as a
    // success.
    o.address = list->front();
    return {};
}

std::string set_traffic_log(CliOptions& o, const std::string& v) {
    if (v == "on" || v == "off") {
        o.traffic_log = v == "on";
        return {};
    }
    // A size sets only the rotation limit and leaves traffic_log as it was. One under 4096 bytes
    // falls through to the same message as text that is no size.
    if (auto size = byte_size(v); size && *size >= 4096) {
        o.traffic_log_rotate = *size;
        return {};
    }
    return format_text(_("--traffic-log: on, off или размер не меньше 4k (например 1M), а не '%s'"), v.c_str());
}

std::string set_connect_wait(CliOptions& o, const std::string& v) {
    return take_number(o.connect_wait_ms, whole(v, 0, 600000), _("--connect-wait: миллисекунды, от 0 до 600000"));
}

std::string set_max_offset(CliOptions& o, const std::string& v) {
    auto ms = positive(v, 3600000);
    if (!ms) return _("--max-offset: миллисекунды больше 0, например 10 или 2.5");
    o.max_offset_ms = *ms;
    return {};
}

std::string set_every(CliOptions& o, const std::string& v) {
    // 7 * 24 * 3600 is 604800, a week in seconds. The message spells the number out, so the two
    // have to change together; the same goes for --min-every and --retry-after.
    return take_number(o.every_s, unsigned_whole(v, 1, 7 * 24 * 3600), _("--every: секунды, от 1 до 604800"));
}

std::string set_min_every(CliOptions& o, const std::string& v) {
    return take_number(o.min_every_s, unsigned_whole(v, 1, 7 * 24 * 3600), _("--min-every: секунды, от 1 до 604800"));
}

std::string set_retry_after(CliOptions& o, const std::string& v) {
    return take_number(o.retry_after_s, unsigned_whole(v, 1, 7 * 24 * 3600), _("--retry-after: секунды, от 1 до 604800"));
}

std::string set_metrics_file(CliOptions& o, const std::string& v) {
    if (v.empty()) return _("--metrics-file: нужно имя файла");
    o.metrics_file = v;
    return {};
}

std::string set_scan_from(CliOptions& o, const std::string& v) {
    // The scan range stops just below the default address. The 239 in the message is written by
    // hand and does not follow kDefaultAddress.
    return take_number(o.scan_from, unsigned_whole(v, 0, kDefaultAddress - 1), _("--from: адрес от 0 до 239"));
}

std::string set_scan_to(CliOptions& o, const std::string& v) {
    return take_number(o.scan_to, unsigned_whole(v, 0, kDefaultAddress - 1), _("--to: адрес от 0 до 239"));
}

std::string set_scan_timeout(CliOptions& o, const std::string& v) {
    return take_number(o.scan_timeout_ms, unsigned_whole(v, 1, 10000), _("--timeout: миллисекунды, от 1 до 10000"));
}

// "all" (the controller's speeds) or a comma-separated list of speeds a
// port can be set to.
std::string set_scan_speeds(CliOptions& o, const std::string& v) {
    // Starts afresh so that a repeated --speeds replaces the earlier list instead of adding to it.
    o.scan_speeds.clear();
    if (v == "all") {
        for (const SpeedCode& s : kSpeedCodes) o.scan_speeds.push_back(s.baud);
        return {};
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = v.find(',', start);
        // With "4800,9600" the first pass finds the comma at 4 and takes "4800"; the next starts
        // at 5, finds no comma and takes the rest. A trailing comma leaves an empty last piece,
        // which goes through the same check as the others.
        const std::string one = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::optional<long long> n = unsigned_whole(one, 1, 4000000);
        if (!n || !speed_is_offered(std::uint32_t(*n)))
            return format_text(_("--speeds: all или скорости через запятую из:%s"), offered_speeds_text().c_str());
        // Speeds are kept in the order given, and a speed named twice is stored twice.
        o.scan_speeds.push_back(std::uint32_t(*n));
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// Row order is also the order in which cli_completion_words and cli_option_names list the options.
// The group of --at and --samples plays no part in parsing, since they are passed on as command
// words; checking them is left to the command's arguments function.
const CliOptionSpec kOptions[] = {
    {"--help", "-h", Takes::Nothing, ForAll, set_help},
    {"--version", nullptr, Takes::Nothing, ForAll, set_version},
    {"--verbose", "-v", Takes::Nothing, ForAll, set_verbose},
    {"-C", nullptr, Takes::Value, ForAll, set_workdir},
    {"--port", nullptr, Takes::Value, ForAll, set_port},
    {"--speed", nullptr, Takes::Value, ForAll, set_speed},
    {"--parity", nullptr, Takes::Value, ForAll, set_parity},
    {"--data-bits", nullptr, Takes::Value, ForAll, set_data_bits},
    {"--stop-bits", nullptr, Takes::Value, ForAll, set_stop_bits},
    {"--transceiver", nullptr, Takes::Value, ForAll, set_transceiver},
    {"--dtr", nullptr, Takes::LineBit, ForAll, set_dtr},
    {"--no-dtr", nullptr, Takes::Nothing, ForAll, clear_dtr},
    {"--rts", nullptr, Takes::LineBit, ForAll, set_rts},
    {"--no-rts", nullptr, Takes::Nothing, ForAll, clear_rts},
    {"--address", nullptr, Takes::Value, ForAll, set_address},
    {"--connect-wait", nullptr, Takes::Value, ForAll, set_connect_wait},
    {"--traffic-log", nullptr, Takes::Value, ForAll, set_traffic_log},
    {"--json", nullptr, Takes::Nothing, JsonOutput, set_json},
    {"--max-offset", nullptr, Takes::Value, SyncOptions, set_max_offset},
    {"--every", nullptr, Takes::Value, SyncOptions, set_every},
    {"--retry-after", nullptr, Takes::Value, SyncOptions, set_retry_after},
    {"--min-every", nullptr, Takes::Value, SyncOptions, set_min_every},
    {"--ignore-pc-sync", nullptr, Takes::Nothing, SyncOptions, set_ignore_pc_sync},
    {"--dry-run", nullptr, Takes::Nothing, ConfigOptions, set_dry_run},
    {"--metrics-file", nullptr, Takes::Value, SyncOptions, set_metrics_file},
    {"--from", nullptr, Takes::Value, ScanOptions, set_scan_from},
    {"--to", nullptr, Takes::Value, ScanOptions, set_scan_to},
    {"--timeout", nullptr, Takes::Value, ScanOptions, set_scan_timeout},
    {"--speeds", nullptr, Takes::Value, ScanOptions, set_scan_speeds},
    {"--at", nullptr, Takes::Argument, ForAll, nullptr},
    {"--samples", nullptr, Takes::Argument, ForAll, nullptr},
};

// Names are compared whole, so "--port=X" matches no row and is refused by parse_cli as unknown.
// The pointer returned leads into the static table and stays valid.
const CliOptionSpec* find_option(const std::string& word) {
    for (const CliOptionSpec& opt : kOptions)
        if (word == opt.name || (opt.alias && word == opt.alias)) return &opt;
    return nullptr;
}

// The command that the words name: the form whose second word matches, or
// else the one without a second word; nullptr for an unknown name. `used` is
// the number of words that name it, 0 when the name has forms but the words
// fit none.
const CliCommandSpec* find_command(const Words& words, size_t& used) {
    // words must not be empty, as words[0] is read at once. plain keeps the first row without a
    // second word, while family keeps the last row of that name, so that the caller can still word
    // an error about the command.
    const CliCommandSpec* plain = nullptr;
    const CliCommandSpec* family = nullptr;
    for (const CliCommandSpec& c : cli_commands()) {
        if (words[0] != c.name) continue;
        family = &c;
        if (c.sub && words.size() > 1 && words[1] == c.sub) {
            used = 2;
            return &c;
        }
        if (!c.sub && !plain) plain = &c;
    }
    // When plain is chosen only the name is used up, and a second word stays behind as an
    // argument. With family, used is 0, so the caller must test it before treating the result as a
    // match.
    used = plain ? 1 : 0;
    return plain ? plain : family;
}

// The options' help, translated where it is shown.
const char kOptionsHelp[] = N_(
    "Параметры (заменяют запись 0 файла com.ini в рабочей папке):\n"
    "  -C DIR             читать com.ini и писать port.out в DIR, как если бы запущено там\n"
    "  --port NAME  --speed N  --parity N|E|O|M|S  --data-bits 7|8  --stop-bits 1|2\n"
    "  --transceiver 0..8  --dtr [0|1] | --no-dtr  --rts [0|1] | --no-rts\n"
    "  --address N[,N...] адрес контроллера, десятичный или шестнадцатеричный с 0x (17);\n"
    "                     список для sync, check-time, config diff и config apply\n"
    "  --connect-wait MS  TCP-порты: ждать связи до MS перед первым запросом\n"
    "  --traffic-log on|off|SIZE\n"
    "                     port.out: вести (on, по умолчанию), не писать (off) или переносить\n"
    "                     в port.out.1, когда он больше SIZE байт (суффикс k или M)\n"
    "  --verbose          показывать диагностику уровня портов в стандартном выводе ошибок\n"
    "  --help  --version\n"
    "\n"
    "Код выхода: 0 сделано (sync: все контроллеры в пределах порога; scan: контроллер\n"
    "ответил), 1 отказ контроллера или связи (sync: контроллер не ответил или всё ещё\n"
    "смещён; scan: никто не ответил), 2 ошибка вызова, 3 порт не открыт, 4 sync: часы ПК\n"
    "не синхронизированы и ничего не записано.\n");
}  // namespace

CliParse parse_cli(const std::vector<std::string>& args) {
    CliParse p;
    CliOptions& o = p.options;
    Words words;
    std::vector<const CliOptionSpec*> given;  // options that belong to some commands only
    // Returns a copy of p that holds the message together with whatever options were set before
    // the error, so callers have to look at error first.
    auto fail = [&](const std::string& msg) {
        p.error = msg;
        return p;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const CliOptionSpec* opt = find_option(a);
        const bool has_next = i + 1 < args.size();
        if (!opt) {
            // rfind with position 0 tests only the start of the word. A word with a single dash
            // that is no known option, such as "-5", is therefore kept for the command, while an
            // unknown "--word" is refused.
            if (a.rfind("--", 0) != 0) {
                words.push_back(a);
                continue;
            }
            return fail(format_text(_("неизвестный параметр '%s'"), a.c_str()));
        }
        std::string value;
        switch (opt->takes) {
            case Takes::Nothing: break;
            case Takes::Value:
                if (!has_next) return fail(a == "-C" ? std::string(_("-C: нужна папка")) : format_text(_("%s: нужно значение"), a.c_str()));
                // The next word is taken whatever it looks like, so "--max-offset -5" reaches the
                // setter and gets that option's own message.
                value = args[++i];
                break;
            case Takes::LineBit:
                // "--dtr 0" uses up the 0, and "--dtr 2" is refused because the word is made of
                // digits and signs. "--dtr sync" leaves sync to be read as the command and the
                // value empty.
                if (has_next && (args[i + 1] == "0" || args[i + 1] == "1"))
                    value = args[++i];
                else if (has_next && !args[i + 1].empty() &&
                         args[i + 1].find_first_not_of("0123456789-+") == std::string::npos)
                    return fail(format_text(_("%s: 0 или 1, а не '%s'"), a.c_str(), args[i + 1].c_str()));
                break;
            case Takes::Argument:
                // The option and its value join the command's words in their original order. The
                // continue is needed: these rows have no setter to call below.
                words.push_back(a);
                if (has_next) words.push_back(args[++i]);
                continue;
        }
        if (std::string why = opt->apply(o, value); !why.empty()) return fail(why);
        // Only noted here, because the command may come later on the line; the groups are compared
        // once it is known.
        if (opt->group != ForAll) given.push_back(opt);
    }
    // Help and version need no command, so this comes before the check for one. The loop has
    // already run to its end, so a bad option beside --help is still reported.
    if (o.help || o.version) return p;
    if (words.empty()) return fail(_("команда не указана"));

    size_t used = 1;
    const CliCommandSpec* command = find_command(words, used);
    if (!command) return fail(format_text(_("неизвестная команда или неверные аргументы: '%s'"), words[0].c_str()));
    if (used == 0) return fail(wrong_arguments(*command));
    o.command = command->id;
    const Words rest(words.begin() + std::ptrdiff_t(used), words.end());
    // Runs after the options are applied, so the command's own check sees their final values in o.
    if (std::string why = command->arguments(*command, rest, o); !why.empty()) return fail(why);
    // Options of some commands only: refused elsewhere rather than ignored.
    for (const CliOptionSpec* opt : given)
        if (!(command->options & opt->group)) return fail(format_text(_("%s не применяется с %s"), opt->name, words[0].c_str()));
    // --every accepts nothing below 1, so a false value here means it was not given. The test
    // waits until after the loop because --every may follow --retry-after.
    if (o.retry_after_s && !o.every_s) return fail(_("--retry-after применяется только с --every"));
    if (o.min_every_s && !o.every_s) return fail(_("--min-every применяется только с --every"));
    // A single address passes for any command; only a real list is limited to the four that work
    // through several controllers.
    if (o.addresses.size() > 1 && o.command != CliCommand::Sync && o.command != CliCommand::CheckTime &&
        o.command != CliCommand::ConfigDiff && o.command != CliCommand::ConfigApply)
        return fail(_("--address: список применяется только с sync, check-time, config diff и config apply"));
    return p;
}

std::string cli_usage() {
    std::string text = _("вызов: clockctl [-C DIR] [параметры] КОМАНДА [АРГУМЕНТЫ]\n\nКоманды:\n");
    // Each command's text at one column, its words laid anew within the
    // terminal's width whatever the language; a command whose arguments
    // reach the column has them on lines of their own.
    constexpr std::size_t kHelpColumn = 24;
    for (const CliCommandSpec& c : cli_commands()) {
        std::string head = std::string("  ") + c.name;
        if (c.sub) head += std::string(" ") + c.sub;
        const std::string name = head;
        if (c.syntax[0]) head += std::string(" ") + c.syntax;
        const std::string help = c.help[0] ? _(c.help) : "";
        std::string first;
        // The 2 keeps at least two spaces before the help: a head of 22 columns still shares its
        // line, while one of 23 would need 25 and goes to the branch below.
        if (text_columns(head) + 2 <= kHelpColumn) {
            first = head;
        } else {
            // Continuation lines of the syntax are indented to just past the command name. The
            // help then starts on a new line, with an empty first part, at the same column as the
            // others.
            text += lay_words(name, c.syntax, text_columns(name) + 1, kHelpWidth) + "\n";
            first.clear();
        }
        text += lay_words(first, help, kHelpColumn, kHelpWidth) + "\n";
    }
    return text + "\n" + fit_to_width(_(kOptionsHelp));
}

// command is what stands before the word being completed: --port, --speed, nothing yet, or a
// command's name. Anything else gives an empty list.
std::vector<std::string> cli_completion_words(const std::string& command) {
    std::vector<std::string> out;
    auto add = [&](const std::string& w) {
        // Commands with several forms have a row for each, so the same name or option comes up
        // repeatedly; the first occurrence fixes its place.
        for (const std::string& seen : out)
            if (seen == w) return;
        out.push_back(w);
    };
    if (command == "--port") {
        // The ports present, and the port that moves no bytes.
        port_enumerate();
        for (int i = 0; i < present_port_count; ++i) add(present_ports[i]);
        add("STUB");
        return out;
    }
    if (command == "--speed") {
        for (std::uint32_t sp : kOfferedSpeeds) add(std::to_string(sp));
        return out;
    }
    if (command.empty()) {
        for (const CliCommandSpec& c : cli_commands()) add(c.name);
        // Options tied to certain commands are left out here and offered after the command's name
        // instead. Short aliases are not offered.
        for (const CliOptionSpec& opt : kOptions)
            if (opt.group == ForAll && opt.takes != Takes::Argument) add(opt.name);
        return out;
    }
    for (const CliCommandSpec& c : cli_commands()) {
        // Does not stop at the first match: the second words and options of every form of the
        // command are gathered.
        if (command != c.name) continue;
        if (c.sub) add(c.sub);
        // The command's own options are those its syntax shows.
        const std::string syntax = c.syntax;
        for (size_t at = syntax.find("--"); at != std::string::npos; at = syntax.find("--", at + 2)) {
            // In "[--every N]" the option starts at 1 and the space is at 8, giving the 7
            // characters "--every". If neither a space nor a bracket follows, end is npos and
            // substr takes the rest of the string.
            const size_t end = syntax.find_first_of(" ]", at);
            add(syntax.substr(at, end - at));
        }
    }
    return out;
}

// Compares for equality, unlike the bit test in parse_cli, so pass one group and not several
// joined together. ForAll also returns --at and --samples, which the completion list leaves out.
std::vector<std::string> cli_option_names(unsigned group) {
    std::vector<std::string> out;
    for (const CliOptionSpec& opt : kOptions)
        if (opt.group == group) out.push_back(opt.name);
    return out;
}


