// A controller's settings as a file a person can read and keep in git:
// `key = value` lines, `#` comments. What the controller can report
// (channels, the eight offsets, zone, brightness) and what it can only be
// told (sound, server mode, polarity), each optional.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ControllerProfile {
    std::optional<std::uint8_t> channels;               // mask; bit 0 is channel 1
    std::array<std::optional<std::uint8_t>, 8> offsets;  // 0 is off, 1..23
    std::optional<std::uint8_t> timezone;               // hours, 0..15
    std::optional<std::uint8_t> brightness;             // level, 0..15
    std::optional<bool> sound, server, inverse;         // written only
};

// Every key of the file, in the order it is written.
std::vector<std::string> profile_keys();
// Whether the controller can report the key (the others it can only be told).
bool profile_key_readable(const std::string& key);
// The value of a key as the file shows it, or nothing when the profile lacks it.
std::optional<std::string> profile_value(const ControllerProfile& p, const std::string& key);

struct ProfileParse {
    ControllerProfile profile;
    std::string error;  // "строка 4: ..." when refused, in the reader's language
    int line = 0;       // the refused line, 0 when the text was read
};
// Reads a profile. An unknown key, a bad value or a key given twice refuses
// the whole file, naming the line.
ProfileParse parse_profile(const std::string& text);

// The file: the header comment lines (without '#'), then every key the
// profile has.
std::string format_profile(const ControllerProfile& p, const std::vector<std::string>& header);

struct ProfileDifference {
    std::string key;
    std::string controller, file;  // the values as the file shows them
};
// The keys the file has whose value the controller (read) does not hold.
// Keys the controller cannot report are left out.
std::vector<ProfileDifference> profile_differences(const ControllerProfile& controller, const ControllerProfile& file);
