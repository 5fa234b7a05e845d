// The values of clockctl's command line: numbers, address and channel lists,
// sizes and times, read strictly (nothing trailing, nothing out of range).
#pragma once

#include "clock_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A whole number in [lo, hi], decimal (with an optional sign) or 0x-hexadecimal.
std::optional<long long> whole(const std::string& text, long long lo, long long hi);
// The same without a sign: for counts and addresses that a sign would only confuse.
std::optional<long long> unsigned_whole(const std::string& text, long long lo, long long hi);
// A list of addresses, like 17,18,0x28: each 0..255, none twice; why says
// what is wrong.
std::optional<std::vector<std::uint8_t>> address_list(const std::string& text, std::string& why);
// A plain decimal number (like 2.5) in (0, hi].
std::optional<double> positive(const std::string& text, double hi);
// A size in bytes: 1048576, 1024k or 1M.
std::optional<std::int64_t> byte_size(const std::string& text);
// A channel mask: a number is the mask itself (0x05; 8 is channel 4), a list
// of channels 1..8 (1,3,8, or 8, for one) or chN names them (ch8, ch1,ch3).
std::optional<std::uint8_t> channel_mask(const std::string& text);
// "YYYY-MM-DD HH:MM:SS" with the day of the week computed (1 = Sunday).
std::optional<ClockTime> parse_clock_time(const std::string& text);

// Sets a field from a number read in its range, or gives why.
template <typename Field>
std::string take_number(Field& field, std::optional<long long> n, const char* why) {
    if (!n) return why;
    if constexpr (requires { typename Field::value_type; })
        field = typename Field::value_type(*n);
    else
        field = Field(*n);
    return {};
}
