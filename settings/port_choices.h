// What a port may be set to: the speeds and parities that
// the port settings dialog offers and `clockctl port set` accepts.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint32_t kOfferedSpeeds[] = {110,   300,   600,   1200,  2400,  4800,  9600,
                                                   14400, 19200, 38400, 56000, 57600, 115200};

// The parity letters as com.ini stores them, in the dialog's order: none,
// even, odd, mark, space ("Z"; "S" on the command line means the same).
inline constexpr char kParityLetters[] = "NEOMZ";

constexpr bool speed_is_offered(std::uint32_t speed) {
    for (std::uint32_t s : kOfferedSpeeds)
        if (s == speed) return true;
    return false;
}

// " 110 300 ... 115200": the offered speeds, for messages.
inline std::string offered_speeds_text() {
    std::string list;
    for (std::uint32_t s : kOfferedSpeeds) list += " " + std::to_string(s);
    return list;
}
