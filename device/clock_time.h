#pragma once

#include <cstdint>

struct ClockTime {
    std::uint8_t day_of_week;  // sent and received unchanged; 1 = Sunday .. 7 = Saturday
    std::uint8_t day;
    std::uint8_t month;
    std::uint16_t year;  // full year
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
