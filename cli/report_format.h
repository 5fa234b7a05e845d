// What clockctl prints: one line at a time on standard output, and the
// records of sync, check-time and scan as text (key=value, one record a line,
// for people and the journal) or as one JSON object a line (--json).
#pragma once

#include "clock_time.h"
#include <string>
#include <utility>
#include <vector>

// Prints a line on standard output and flushes it, so that a reader of a
// pipe sees each line as it happens. When standard output is gone, the
// program ends with status 1, quietly.
void print_line(const std::string& line);

// A record's fields in order. A value is written as it stands in JSON
// (numbers, true/false, null) unless `quoted`.
struct Field {
    std::string key;
    std::string value;
    bool quoted = false;
};
using Record = std::vector<Field>;

Field text_field(std::string key, std::string value);
Field number_field(std::string key, double value, int decimals, bool plus_sign = false);
Field integer_field(std::string key, long long value);
Field bool_field(std::string key, bool value);


// key=value pairs; values with blanks, quotes or '=' are quoted.
std::string text_line(const Record& r);
std::string json_line(const Record& r);
std::string json_string(const std::string& s);
