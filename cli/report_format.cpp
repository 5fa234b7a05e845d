/*
 * Builds output fields and renders a record in two ways. The field makers turn each value into
 * text at once and mark whether JSON must quote it; json_line and text_line then only join those
 * texts, with json_string doing the escaping for both. print_line writes the finished line.
 */
#include "report_format.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

Field text_field(std::string key, std::string value) { return {std::move(key), std::move(value), true}; }

Field number_field(std::string key, double value, int decimals, bool plus_sign) {
    char buf[64];
    // The sign is kept in the field for text output: 12.34 with one decimal becomes +12.3, and
    // json_line later drops the plus.
    std::snprintf(buf, sizeof buf, plus_sign ? "%+.*f" : "%.*f", decimals, value);
    return {std::move(key), buf, false};
}

Field integer_field(std::string key, long long value) { return {std::move(key), std::to_string(value), false}; }

Field bool_field(std::string key, bool value) { return {std::move(key), value ? "true" : "false", false}; }

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);  // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

std::string json_line(const Record& r) {
    std::string out = "{";
    for (const Field& f : r) {
        if (out.size() > 1) out += ",";
        out += json_string(f.key) + ":";
        // A number as JSON wants it: no leading '+'.
        out += f.quoted ? json_string(f.value) : (!f.value.empty() && f.value[0] == '+' ? f.value.substr(1) : f.value);
    }
    return out + "}";
}

std::string text_line(const Record& r) {
    std::string out;
    for (const Field& f : r) {
        if (!out.empty()) out += ' ';
        out += f.key + '=';
        bool plain = !f.value.empty();
        // An empty value, or one with a blank, quote, '=' or control character, is quoted so that
        // its end stays visible: a b is written as "a b".
        for (unsigned char c : f.value) plain = plain && c > ' ' && c != '"' && c != '=' && c != 0x7F;
        out += plain ? f.value : json_string(f.value);
    }
    return out;
}

void print_line(const std::string& line) {
    // A reader that went away (clockctl eeprom | head -2) ends the command
    // quietly; exit closes the port and the traffic log as a return would.
    if (std::fputs(line.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) == EOF)
        std::exit(1);
}
