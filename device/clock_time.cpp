/*
 * Converts a moment into the PC's local calendar time, as clock fields for a controller or as ISO
 * text with milliseconds. Both ways use localtime_r, so the process's time zone decides the
 * result.
 */
#include "clock_time.h"

#include <cstdio>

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

std::string iso_time(long long wall_us) {
    const time_t secs = time_t(wall_us / 1000000);
    tm t{};
    localtime_r(&secs, &t);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &t);
    const long off = t.tm_gmtoff;
    // The sign is printed apart from the magnitude: dividing -12600 directly would give -3 and
    // -30, while 12600 gives 03 and 30, so "-03:30".
    const long mag = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s.%03d%c%02ld:%02ld", head, int(wall_us % 1000000 / 1000), off < 0 ? '-' : '+',
                  mag / 3600, mag / 60 % 60);
    return buf;
}
