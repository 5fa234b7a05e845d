#include "clock_time.h"

ClockTime clock_time_from_tm(const struct tm& t) {
    ClockTime c{};
    c.day_of_week = std::uint8_t(t.tm_wday + 1);
    c.day = std::uint8_t(t.tm_mday);
    c.month = std::uint8_t(t.tm_mon + 1);
    c.year = std::uint16_t(t.tm_year + 1900);
    c.hour = std::uint8_t(t.tm_hour);
    c.minute = std::uint8_t(t.tm_min);
    c.second = std::uint8_t(t.tm_sec);
    return c;
}

ClockTime clock_time_at(std::int64_t seconds) {
    const time_t when = time_t(seconds);
    struct tm t {};
    localtime_r(&when, &t);
    return clock_time_from_tm(t);
}

ClockTime clock_time_now() { return clock_time_at(std::int64_t(std::time(nullptr))); }
