/*
 * Describes each clockctl command in one table row and checks the words that follow it. An
 * argument reader gets the row, the remaining words and the options; it stores the values it
 * accepts and returns an empty string, or returns the message to show. The readers share a few
 * helpers that demand exactly one word, and leave number parsing to cli_values. Callers reach the
 * rows through cli_commands, or through cli_command when they have an id.
 */
#include "command_table.h"

#include "cli_commands.h"
#include "cli_values.h"
#include "commands.h"
#include "language.h"
#include "port_rules.h"

#include <string>

// Rows that share a name are the forms of one command, and their texts are joined in table order.
// For "port" that gives "без аргументов" and then "set NAME [options]". A command with a single
// row gets the general message instead. Here sub may be null but syntax may not: it is read
// without a check, so a row without arguments has "".
std::string wrong_arguments(const CliCommandSpec& c) {
    // A command of several forms names them all: "channels: read, or write MASK".
    std::string forms;
    int count = 0;
    for (const CliCommandSpec& other : cli_commands()) {
        if (std::string(other.name) != c.name) continue;
        if (count++) forms += _(", или ");
        std::string form = other.sub ? other.sub : "";
        if (other.syntax[0]) form.append(form.empty() ? "" : " ").append(other.syntax);
        forms += form.empty() ? std::string(_("без аргументов")) : form;
    }
    if (count < 2) return format_text(_("неизвестная команда или неверные аргументы: '%s'"), c.name);
    return std::string(c.name) + ": " + forms;
}

// For commands that take nothing more; a stray word gets the message that names the command's
// forms.
std::string no_arguments(const CliCommandSpec& c, const Words& rest, CliOptions&) {
    return rest.empty() ? std::string() : wrong_arguments(c);
}

namespace {
// One value after the command: read by `read`, or refused with `why`.
template <typename Read>
std::string one_value(const Words& rest, const char* why, Read read) {
    // The count is tested first, so rest[0] is not touched when no word was given.
    if (rest.size() != 1 || !read(rest[0])) return why;
    return {};
}

// One number after the command, read by `read` into `field`.
template <typename Field, typename Read>
std::string number_argument(const Words& rest, Field& field, Read read, const char* why) {
    // A refused number leaves the field as it was. An accepted one is cast to the field's type, so
    // the range in `read` has to fit that type.
    if (rest.size() != 1) return why;
    return take_number(field, read(rest[0]), why);
}

// With no words o.at stays empty. The date and time must come as one quoted word: unquoted they
// make three words with --at, and the count check refuses them.
std::string set_time_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    if (rest.empty()) return {};
    if (rest.size() != 2 || rest[0] != "--at") return _("set-time принимает только --at \"ГГГГ-ММ-ДД ЧЧ:ММ:СС\"");
    o.at = parse_clock_time(rest[1]);
    if (!o.at) return format_text(_("set-time --at: \"ГГГГ-ММ-ДД ЧЧ:ММ:СС\" (годы с 2000 по 2099), а не '%s'"), rest[1].c_str());
    return {};
}

// Shared by check-time and sync. The default of 6 is put in before the words are looked at,
// because CliOptions itself starts at 0. samples_given tells a typed "--samples 6" from that
// default, and a typed 0 is accepted too.
std::string measuring_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    o.samples = 6;
    const std::string name = c.name;
    if (rest.empty()) return {};
    if (rest.size() == 2 && rest[0] == "--samples") {
        auto n = whole(rest[1], 0, 12);
        if (!n) return format_text(_("%s --samples: от 0 до 12"), name.c_str());
        o.samples = int(*n);
        o.samples_given = true;
        return {};
    }
    return format_text(c.id == CliCommand::Sync ? _("%s принимает только параметры") : _("%s принимает только --samples N"), name.c_str());
}

// The two bounds are options and not words of this command, so they must already be in `o` when
// this runs. Equal bounds pass and leave a single address to ask.
std::string scan_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (!rest.empty()) return wrong_arguments(c);
    if (o.scan_from > o.scan_to) return _("scan: --from не может быть больше --to");
    return {};
}

// The range here is wider than the 4..7 that the message says the controller takes, so a level
// such as 12 passes this check and goes on to the command.
std::string brightness_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.level, [](const std::string& v) { return whole(v, 0, 15); },
        _("brightness: уровень от 0 до 15 (контроллер принимает от 4 до 7)"));
}

// A switch of two words; o.switched_on is set for the first.
std::string switch_arguments(const Words& rest, CliOptions& o, const char* set, const char* clear, const char* why) {
    // The field is written before the word is known to be good; a word that is neither leaves it
    // false and is then refused with `why`.
    return one_value(rest, why, [&](const std::string& v) {
        o.switched_on = v == set;
        return v == set || v == clear;
    });
}

std::string sound_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "on", "off", _("sound: on или off"));
}

std::string server_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "on", "off", _("server: on или off"));
}

// "inverse" is the word that sets switched_on, though the help names "direct" first; swapping the
// two here would swap what the command is told.
std::string polarity_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return switch_arguments(rest, o, "inverse", "direct", _("polarity: direct или inverse"));
}

// whole allows a sign, so "+3" is read as 3, while "-1" falls below the range.
std::string timezone_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.zone, [](const std::string& v) { return whole(v, 0, 15); },
        _("timezone: от 0 до 15 (часы, от +0 до +15)"));
}

// The whole list has to be one word: "1,3,8" is stored as 0x85, but "1, 3" arrives as two words
// and is refused. The mask in `o` changes only when the text was good.
std::string channels_write_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return one_value(rest,
                     _("channels write: маска 0..255 (8 — это 0x08: канал 4) или каналы 1..8 (например 1,3,8, или 8, или ch8 для одного канала 8)"),
                     [&](const std::string& v) {
                         auto m = channel_mask(v);
                         if (m) o.channel_mask = *m;
                         return m.has_value();
                     });
}

std::string offset_write_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    if (rest.size() != 2) return _("offset write: КАНАЛ|all ЗНАЧЕНИЕ|off");
    // 0 stands for all channels, and below it for off. The numeric ranges start at 1, so a typed
    // "0" is refused and cannot select every channel by accident. "3 off" gives channel 3 and
    // value 0. Both words are read before either field is stored.
    auto ch = rest[0] == "all" ? std::optional<long long>(0) : whole(rest[0], 1, 8);
    if (!ch) return format_text(_("offset write: канал от 1 до 8 или all, а не '%s'"), rest[0].c_str());
    auto val = rest[1] == "off" ? std::optional<long long>(0) : whole(rest[1], 1, 23);
    if (!val) return format_text(_("offset write: значение от 1 до 23 или off, а не '%s'"), rest[1].c_str());
    o.offset_channel = std::uint8_t(*ch);
    o.offset_value = std::uint8_t(*val);
    return {};
}

// The address may be left out, which stores 0. A second word is refused as wrong arguments, a bad
// number with the range.
std::string identity_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() > 1) return wrong_arguments(c);
    auto a = rest.empty() ? std::optional<long long>(0) : whole(rest[0], 0, 255);
    if (!a) return _("identity: адрес от 0 до 255");
    o.identity_address = std::uint8_t(*a);
    return {};
}

// The upper bound follows kDefaultAddress, which itself cannot be chosen, while the message spells
// out 239: change the two together.
std::string set_address_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.new_address, [](const std::string& v) { return whole(v, 0, kDefaultAddress - 1); },
        _("set-address: новый адрес от 0 до 239"));
}

// The range check only makes the cast to 32 bits exact. speed_code then decides, and a speed for
// which it gives zero is refused with the list of speeds.
std::string set_baud_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return one_value(rest, _("set-baud: одна из 38400 19200 9600 4800 1200"), [&](const std::string& v) {
        auto n = whole(v, 1, 4000000);
        if (!n || !speed_code(std::uint32_t(*n))) return false;
        o.speed_arg = std::uint32_t(*n);
        return true;
    });
}

// The one number argument whose range goes below zero; its field is signed for that reason.
std::string signed_value_arguments(const CliCommandSpec&, const Words& rest, CliOptions& o) {
    return number_argument(
        rest, o.signed_arg, [](const std::string& v) { return whole(v, -99, 99); },
        _("signed-value: от -99 до 99"));
}

// "port" has two rows, so a missing or extra word brings up both forms, not only this one.
std::string port_set_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() != 1) return wrong_arguments(c);
    // The name must read back from com.ini as it was written: one word of
    // printable characters, and no longer than a port name can be.
    if (!port_name_fits(rest[0]))
        return format_text(_("port set: имя порта от 1 до %zu знаков без пробелов"), kPortNameLongest);
    o.port_name = rest[0];
    return {};
}

// Shared by the three config commands. Only save may be given "-", since it writes the profile
// out; diff and apply need a named file. The message prints c.sub, so each row that uses this
// reader must have a second word.
std::string profile_arguments(const CliCommandSpec& c, const Words& rest, CliOptions& o) {
    if (rest.size() != 1 || rest[0].empty()) return wrong_arguments(c);
    if (rest[0] == "-" && c.id != CliCommand::ConfigSave) return format_text(_("%s %s: нужен файл, а не -"), c.name, c.sub);
    o.profile_path = rest[0];
    return {};
}

using C = CliCommand;
// After the option groups, which combine with |, come the argument reader, `run`, `on_controller`
// and `opens_port`. Each row fills exactly one of the two functions: main calls `run` itself, or
// opens the link and hands the controller to `on_controller`. The last flag matters only beside
// `run`: with false, as for port, port set and ports, main runs the command before it asks for a
// port name or sets up the traffic log.
const CliCommandSpec kCliCommands[] = {
    {C::SetTime, "set-time", nullptr, "[--at \"YYYY-MM-DD HH:MM:SS\"]",
     N_("записать местное время ПК (или данное)"), ForAll, set_time_arguments, nullptr, set_time_command, false},
    {C::ReadTime, "read-time", nullptr, "", N_("прочитать дату и время контроллера"), ForAll, no_arguments, nullptr,
     read_time_command, false},
    {C::CheckTime, "check-time", nullptr, "[--samples N] [--json]",
     N_("измерить смещение часов контроллера от часов ПК, ничего\n"
     "не меняя; N чтений после смены секунды уточняют его (6)"),
     JsonOutput, measuring_arguments, run_check_time, nullptr, true},
    {C::Sync, "sync", nullptr,
     "[--max-offset MS] [--every SECONDS [--min-every SECONDS] [--retry-after SECONDS]] [--ignore-pc-sync]"
     " [--metrics-file PATH] [--samples N] [--json]",
     N_("измерить каждый контроллер и записать время в те, что ушли\n"
     "больше чем на MS (10), затем проверить; измерение кончается,\n"
     "как только это решено (--samples N: все N уточнений); с --every\n"
     "раунды до SIGTERM или SIGINT: следующий, когда самый быстрый\n"
     "по выученному уходу дойдёт до половины порога, не раньше\n"
     "--min-every (60) и не позже SECONDS; контроллер, который уйдёт\n"
     "за порог до следующего раунда, выставляется сразу; с которым\n"
     "не вышло, пробуется через --retry-after (60), 2x, 4x ...\n"
     "--metrics-file: метрики Prometheus после каждого раунда\n"
     "(записи и уход хранятся в sync.state)"),
     JsonOutput | SyncOptions, measuring_arguments, run_sync, nullptr, true},
    {C::Scan, "scan", nullptr, "[--from A] [--to B] [--timeout MS] [--speeds LIST|all] [--json]",
     N_("опросить адреса A..B (0..239) об идентификаторе; печатает\n"
     "\"ADDRESS ID ID ID\" для каждого ответившего контроллера;\n"
     "--timeout MS: столько контроллер может медлить после запроса\n"
     "с началом ответа (10; больше для медленных контроллеров);\n"
     "--speeds 9600,4800 или all (38400 ... 1200): на каждой\n"
     "скорости по очереди, медленная последней; к строке\n"
     "добавляется скорость"),
     JsonOutput | ScanOptions, scan_arguments, run_scan, nullptr, true},
    {C::Brightness, "brightness", nullptr, "LEVEL", N_("яркость индикации (0..15; контроллер принимает 4..7)"), ForAll,
     brightness_arguments, nullptr, brightness_command, false},
    {C::Sound, "sound", nullptr, "on|off", "", ForAll, sound_arguments, nullptr, sound_command, false},
    {C::Server, "server", nullptr, "on|off", N_("режим сервера (передача данных в USB)"), ForAll, server_arguments,
     nullptr, server_command, false},
    {C::Polarity, "polarity", nullptr, "direct|inverse", N_("полярность выхода"), ForAll, polarity_arguments, nullptr,
     polarity_command, false},
    {C::TimeZone, "timezone", nullptr, "N", N_("часовой пояс +0..+15"), ForAll, timezone_arguments, nullptr,
     time_zone_command, false},
    {C::ChannelsRead, "channels", "read", "", "", ForAll, no_arguments, nullptr, read_channels_command, false},
    {C::ChannelsWrite, "channels", "write", "MASK", N_("MASK: число — это маска (0x05, и 8 — это\n"
     "канал 4); каналы: 1,3,8 или 8, или ch8"), ForAll,
     channels_write_arguments, nullptr, write_channels_command, false},
    {C::OffsetRead, "offset", "read", "", "", ForAll, no_arguments, nullptr, read_offsets_command, false},
    {C::OffsetWrite, "offset", "write", "CHANNEL|all VALUE|off", N_("смещение канала 1..23"), ForAll,
     offset_write_arguments, nullptr, write_offset_command, false},
    {C::Eeprom, "eeprom", nullptr, "", N_("первые 32 ячейки EEPROM"), ForAll, no_arguments, nullptr, eeprom_command,
     false},
    {C::Identity, "identity", nullptr, "[ADDRESS]", N_("прочитать идентификатор (по умолчанию адрес 240)"), ForAll,
     identity_arguments, nullptr, identity_command, false},
    {C::SetAddress, "set-address", nullptr, "NEW", N_("сменить адрес контроллера (0..239)"), ForAll,
     set_address_arguments, nullptr, set_address_command, false},
    {C::SetBaud, "set-baud", nullptr, "SPEED", N_("сменить скорость контроллера (38400 19200 9600 4800 1200)"), ForAll,
     set_baud_arguments, nullptr, set_baud_command, false},
    {C::SignedValue, "signed-value", nullptr, "N", N_("передать значение со знаком (-99..99)"), ForAll, signed_value_arguments,
     nullptr, signed_value_command, false},
    {C::PortShow, "port", nullptr, "", N_("напечатать действующие настройки порта, по key=value в строке"), ForAll,
     no_arguments, run_port_show, nullptr, false},
    {C::PortSet, "port", "set", "NAME [options]",
     N_("записать в com.ini запись 0 с NAME и параметрами порта\n"
     "ниже (--speed ... --rts); не данные поля сохраняются"),
     ForAll, port_set_arguments, run_port_set, nullptr, false},
    {C::Ports, "ports", nullptr, "[--json]",
     N_("перечислить найденные последовательные порты и каналы\n"
     "преобразователей с описанием (--json: массив имён и описаний)"),
     JsonOutput, no_arguments, run_ports, nullptr, false},
    {C::ConfigSave, "config", "save", "FILE",
     N_("прочитать каналы, смещения, пояс и яркость в профиль\n"
     "(- — на стандартный вывод); в контроллер ничего не пишет"),
     ForAll, profile_arguments, run_config_save, nullptr, true},
    {C::ConfigDiff, "config", "diff", "FILE",
     N_("ключи, значение которых у контроллера и в профиле\n"
     "различается; код выхода 1, если такие есть"), ForAll, profile_arguments, run_config_diff, nullptr, true},
    {C::ConfigApply, "config", "apply", "[--dry-run] [--json] FILE",
     N_("сохранить настройки контроллера в FILE.before-TIME, записать\n"
     "отличающееся (и sound, server, polarity, если они есть в файле),\n"
     "прочитать обратно и сравнить; --dry-run: назвать записи, не посылая"),
     JsonOutput | ConfigOptions, profile_arguments, run_config_apply, nullptr, true},
};
}  // namespace

// The span takes its length from the array, so a new row needs no count changed. It also lets
// wrong_arguments, which stands above the table, walk the rows.
std::span<const CliCommandSpec> cli_commands() { return kCliCommands; }

// Returns a reference into the constant table, good for the whole run; the search goes row by row,
// by id.
const CliCommandSpec& cli_command(CliCommand id) {
    for (const CliCommandSpec& c : kCliCommands)
        if (c.id == id) return c;
    // Reached only for an id that has no row, and the first row is set-time, which writes to the
    // controller. Each CliCommand value has its row now; a new one needs a row as well, and
    // set-time's place at the top matters here.
    return kCliCommands[0];
}
