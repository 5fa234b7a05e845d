/*
 * Turns command-line words into checked numbers, masks, lists and times. Each reader returns an
 * empty optional for text it refuses, so the caller chooses the message; address_list alone also
 * gives a reason. The integer, size, address and channel readers all end in whole, after cutting
 * the text into pieces or taking off a suffix. Nothing is kept between calls.
 */
#include "cli_values.h"

#include "language.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

// A whole number in [lo, hi], decimal or 0x-hexadecimal.
std::optional<long long> whole(const std::string& text, long long lo, long long hi) {
    if (text.empty()) return std::nullopt;
    // A bare "0x" is too short to count as hexadecimal and then fails the digit check on its x, as
    // does a signed "-0x10".
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : (text[0] == '-' || text[0] == '+' ? text.substr(1) : text);
    if (digits.empty()) return std::nullopt;
    // strtoll would skip leading blanks, so the characters are checked first: " 5" and "--5" stop
    // here.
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
            why = format_text(_("'%s' — не адрес от 0 до 255"), item.c_str());
            return std::nullopt;
        }
        for (std::uint8_t seen : out)
            if (seen == *a) {
                why = format_text(_("адрес %lld дан дважды"), static_cast<long long>(*a));
                return std::nullopt;
            }
        out.push_back(std::uint8_t(*a));
    }
    // getline yields no last item for "17,", so the trailing comma is looked for here; "17,,18"
    // has already failed in whole. Empty text stops at out.empty(), before back() is called on it.
    if (out.empty() || text.back() == ',') {
        why = _("пустой элемент");
        return std::nullopt;
    }
    return out;
}

// A plain decimal number (like 2.5) in (0, hi].
std::optional<double> positive(const std::string& text, double hi) {
    // strtod also takes signs, blanks, "inf" and "nan"; the first character rules them out.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno || *end || !(v > 0) || v > hi) return std::nullopt;
    return v;
}

// A size in bytes: 1048576, 1024k or 1M.
std::optional<long long> unsigned_whole(const std::string& text, long long lo, long long hi) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
    return whole(text, lo, hi);
}

std::optional<std::int64_t> byte_size(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1024 * 1024;
    if (unit != 1) digits.pop_back();
    // Dividing the limit by the unit keeps the product within 2^40: "1024k" gives 1024 * 1024 =
    // 1048576. A lone "k" leaves no digits and is refused.
    auto n = whole(digits, 1, 1024LL * 1024 * 1024 * 1024 / unit);
    if (!n || digits[0] == '-' || digits[0] == '+') return std::nullopt;
    return *n * unit;
}

std::optional<std::uint8_t> channel_mask(const std::string& text) {
    if (text.find(',') == std::string::npos && text.rfind("ch", 0) != 0) {
        if (auto v = whole(text, 0, 255)) return std::uint8_t(*v);
        return std::nullopt;
    }
    // A list of channel numbers, like 1,3,8 or 8, (one channel) or ch8.
    std::uint8_t mask = 0;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.rfind("ch", 0) == 0) item.erase(0, 2);
        auto ch = whole(item, 1, 8);
        if (!ch) return std::nullopt;
        // Channel n is bit n-1, so "1,3,8" gives 0x01 | 0x04 | 0x80 = 0x85; a repeated channel
        // changes nothing.
        mask = std::uint8_t(mask | (1u << (*ch - 1)));
    }
    return mask;
}
std::optional<ClockTime> parse_clock_time(const std::string& text) {
    int y, mo, d, h, mi, s;
    char tail;
    // The seventh conversion only catches trailing text: with it sscanf returns 7, not 6.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
    if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    // timegm carries an impossible day into the next month, so 31 April comes back as day 1.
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
