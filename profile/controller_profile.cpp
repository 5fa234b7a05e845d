/*
 * Translates a controller's settings between "key = value" text and a profile of optional fields,
 * and compares two profiles. One table holds, for each key, a function that shows the field as
 * text and one that takes text into it. Parsing, formatting, lookup and comparison all go through
 * that table, so a new key needs an entry there, and the order of entries is the order of the
 * output. A field without a value means "not given": formatting leaves it out, and comparison
 * skips it when the file lacks it.
 */
#include "controller_profile.h"

#include "language.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

namespace {
// How one key reads and shows its value.
struct Key {
    std::string name;
    // False keeps the key out of profile_differences; it is still parsed and formatted.
    bool readable;
    // No value when the profile leaves the key unset.
    std::function<std::optional<std::string>(const ControllerProfile&)> show;
    // Takes the value into the profile; false when it is not one the key takes.
    std::function<bool(ControllerProfile&, const std::string&)> take;
    const char* values;  // what the key takes, for the refusal (marked, translated where shown)
};

// The entire text must be a decimal number in lo..hi. from_chars skips no blanks and takes no plus
// sign, and the test against end refuses leftovers, so "7x", " 7" and "+7" all give no value, as
// does a number too big for int.
std::optional<int> whole(const std::string& v, int lo, int hi) {
    int n = 0;
    const char* end = v.data() + v.size();
    auto [at, ec] = std::from_chars(v.data(), end, n);
    if (v.empty() || ec != std::errc() || at != end || n < lo || n > hi) return std::nullopt;
    return n;
}

// Bit ch - 1 stands for channel ch: 0x85 has bits 0, 2 and 7 set and gives "1,3,8". An empty mask
// is a real setting, "none", distinct from an unset field.
std::string channel_list(std::uint8_t mask) {
    std::string out;
    for (int ch = 1; ch <= 8; ++ch)
        if (mask & (1u << (ch - 1))) out.append(out.empty() ? "" : ",").append(std::to_string(ch));
    return out.empty() ? "none" : out;
}

// The reverse of channel_list, in any order: "3,1" gives 0x05. Blanks around a number are refused
// by whole().
std::optional<std::uint8_t> channel_mask(const std::string& v) {
    if (v == "none") return 0;
    std::uint8_t mask = 0;
    size_t start = 0;
    // The <= allows one more turn for the empty piece after a trailing comma, which whole()
    // refuses; with < the text "1," would pass as "1" and an empty text as no channels.
    while (start <= v.size()) {
        const size_t comma = std::min(v.find(',', start), v.size());
        const auto ch = whole(v.substr(start, comma - start), 1, 8);
        if (!ch || (mask & (1u << (*ch - 1)))) return std::nullopt;  // each channel once
        mask = std::uint8_t(mask | (1u << (*ch - 1)));
        start = comma + 1;
    }
    return mask;
}

// Callers spell out T, because it cannot be deduced from a lambda or a plain function passed as
// std::function.
template <class T>
std::optional<std::string> shown(const std::optional<T>& v, std::function<std::string(T)> text) {
    return v ? std::optional<std::string>(text(*v)) : std::nullopt;
}

std::optional<bool> word(const std::string& v, const char* yes, const char* no) {
    if (v == yes) return true;
    if (v == no) return false;
    return std::nullopt;
}

// Built once, at the first call, and constant afterwards, so pointers to its entries stay good.
const std::vector<Key>& keys() {
    static const std::vector<Key> table = [] {
        std::vector<Key> k;
        // The bool() asks whether a mask was parsed, not whether it is nonzero, so "none" is
        // accepted.
        k.push_back({"channels", true,
                     [](const ControllerProfile& p) { return shown<std::uint8_t>(p.channels, channel_list); },
                     [](ControllerProfile& p, const std::string& v) { return bool(p.channels = channel_mask(v)); },
                     N_("список каналов 1..8, например 1,3,8, или none")});
        for (int ch = 1; ch <= 8; ++ch)
            k.push_back({"offset." + std::to_string(ch), true,
                         [ch](const ControllerProfile& p) {
                             return shown<std::uint8_t>(p.offsets[ch - 1], [](std::uint8_t o) {
                                 return o == 0 ? std::string("off") : std::to_string(o);
                             });
                         },
                         [ch](ControllerProfile& p, const std::string& v) {
                             // "off" is stored as 0, but the digit 0 is refused, so each setting
                             // has one spelling in the output. A refused value leaves the field as
                             // it was.
                             const auto n = v == "off" ? std::optional<int>(0) : whole(v, 1, 23);
                             if (n) p.offsets[ch - 1] = std::uint8_t(*n);
                             return bool(n);
                         },
                         N_("от 1 до 23 или off")});
        k.push_back({"timezone", true,
                     [](const ControllerProfile& p) {
                         return shown<std::uint8_t>(p.timezone, [](std::uint8_t z) { return std::string("+").append(std::to_string(z)); });
                     },
                     [](ControllerProfile& p, const std::string& v) {
                         // One plus sign is taken off because whole() refuses it: "+3" and "3"
                         // both give 3, "++3" fails.
                         const auto n = whole(!v.empty() && v[0] == '+' ? v.substr(1) : v, 0, 15);
                         if (n) p.timezone = std::uint8_t(*n);
                         return bool(n);
                     },
                     N_("от +0 до +15")});
        k.push_back({"brightness", true,
                     [](const ControllerProfile& p) {
                         return shown<std::uint8_t>(p.brightness, [](std::uint8_t b) { return std::to_string(b); });
                     },
                     [](ControllerProfile& p, const std::string& v) {
                         const auto n = whole(v, 0, 15);
                         if (n) p.brightness = std::uint8_t(*n);
                         return bool(n);
                     },
                     N_("уровень от 0 до 15 (контроллер принимает от 4 до 7)")});
        // Builds the show and take pair for a two-word key. The lambdas copy the member pointer
        // and the words, since they outlive this call.
        auto on_off = [](std::optional<bool> ControllerProfile::*field, const char* yes, const char* no) {
            return std::make_pair(
                std::function<std::optional<std::string>(const ControllerProfile&)>(
                    [=](const ControllerProfile& p) {
                        const auto& f = p.*field;
                        return f ? std::optional<std::string>(*f ? yes : no) : std::nullopt;
                    }),
                std::function<bool(ControllerProfile&, const std::string&)>([=](ControllerProfile& p, const std::string& v) {
                    // Tests that a word was recognised; the word for false is accepted too.
                    return bool(p.*field = word(v, yes, no));
                }));
        };
        auto [sound_show, sound_take] = on_off(&ControllerProfile::sound, "on", "off");
        k.push_back({"sound", false, sound_show, sound_take, N_("on или off")});
        auto [server_show, server_take] = on_off(&ControllerProfile::server, "on", "off");
        k.push_back({"server", false, server_show, server_take, N_("on или off")});
        // True stands for "inverse", so that word goes in the yes place.
        auto [polarity_show, polarity_take] = on_off(&ControllerProfile::inverse, "inverse", "direct");
        k.push_back({"polarity", false, polarity_show, polarity_take, N_("direct или inverse")});
        return k;
    }();
    return table;
}

const Key* find_key(const std::string& name) {
    for (const Key& k : keys())
        if (k.name == name) return &k;
    return nullptr;
}

// Also strips the carriage return, so lines ending in CR LF parse alike.
std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}
}  // namespace

std::vector<std::string> profile_keys() {
    std::vector<std::string> out;
    for (const Key& k : keys()) out.push_back(k.name);
    return out;
}

bool profile_key_readable(const std::string& key) {
    const Key* k = find_key(key);
    return k && k->readable;
}

// An unknown key and an unset field both give no value; find out which with profile_key_readable
// or profile_keys if it matters.
std::optional<std::string> profile_value(const ControllerProfile& p, const std::string& key) {
    const Key* k = find_key(key);
    return k ? k->show(p) : std::nullopt;
}

// Stops at the first refused line and then returns an empty profile with the error, so a half-read
// file cannot be applied.
ProfileParse parse_profile(const std::string& text) {
    ProfileParse out;
    std::vector<std::string> seen;
    // Editors on other systems may begin a UTF-8 file with a byte order mark.
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (int line_no = 1; start < text.size(); ++line_no) {
        // A last line without a newline ends at the end of the text; start then passes the size
        // and the loop stops.
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        auto refuse = [&](const std::string& why) {
            out.error = format_text(_("строка %d: %s"), line_no, why.c_str());
            out.line = line_no;
            out.profile = {};
            return out;
        };
        // Checked before the comment is cut off, so a zero byte is refused there too; the messages
        // below pass text through c_str(), which would end at it.
        if (line.find('\0') != std::string::npos) return refuse(_("нулевой байт"));
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trimmed(line);
        if (line.empty()) continue;
        // The first '=' divides the line; further ones belong to the value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return refuse(format_text(_("не «ключ = значение»: '%s'"), line.c_str()));
        const std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
        const Key* k = find_key(key);
        if (!k) return refuse(format_text(_("неизвестный ключ '%s'"), key.c_str()));
        // A repeated key is refused even when both values agree.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return refuse(format_text(_("%s задан дважды"), key.c_str()));
        seen.push_back(key);
        if (!k->take(out.profile, value)) return refuse(format_text(_("%s: %s, а не '%s'"), key.c_str(), _(k->values), value.c_str()));
    }
    return out;
}

// The header strings must hold no line break: the "# " goes before the first line of each, and the
// rest would be parsed as settings.
std::string format_profile(const ControllerProfile& p, const std::vector<std::string>& header) {
    std::string out;
    for (const std::string& h : header) out += "# " + h + "\n";
    for (const Key& k : keys())
        if (const auto v = k.show(p)) out += k.name + " = " + *v + "\n";
    return out;
}

std::vector<ProfileDifference> profile_differences(const ControllerProfile& controller, const ControllerProfile& file) {
    std::vector<ProfileDifference> out;
    for (const Key& k : keys()) {
        if (!k.readable) continue;
        const auto want = k.show(file);
        if (!want) continue;
        // Values are compared as shown text. Brightness 5 in the controller and 7 in the file give
        // "5" and "7"; a value the controller lacks counts as a difference.
        const auto have = k.show(controller);
        if (have != want) out.push_back({k.name, have.value_or(_("неизвестно")), *want});
    }
    return out;
}
