#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct ClockTime {
    std::uint8_t day_of_week;  // sent and received unchanged; 1 = Sunday .. 7 = Saturday
    std::uint8_t day;
    std::uint8_t month;
    std::uint16_t year;  // full year
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

// The PC's local time as the clock command takes it (1 = Sunday).
ClockTime clock_time_from_tm(const struct tm& t);
ClockTime clock_time_now();
// The local time of a moment in seconds since the epoch.
ClockTime clock_time_at(std::int64_t seconds);

// "2026-12-15T16:30:00.123+01:00": the PC's local time of a wall-clock moment.
std::string iso_time(long long wall_us);
