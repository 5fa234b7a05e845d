// Waiting for a moment of CLOCK_MONOTONIC to the microsecond, for the writes
// that must leave at a planned instant.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC in microseconds.
std::int64_t mono_us();

// Sleeps until shortly before `at_us`, then watches the clock for the last
// stretch, so that a late wake-up (timer slack) does not make the caller
// late. Returns how late it is (0 or more).
std::int64_t wait_for_moment_us(std::int64_t at_us);

// On a busy PC an ordinary thread wakes milliseconds late now and then, and
// a moment is missed. Where the process may (root, or a service given
// LimitRTPRIO=1), the thread runs at the lowest real-time priority while
// this object lives: hold it across the wait and the write that must leave
// at the moment. Elsewhere it changes nothing.
class UrgentScope {
public:
    UrgentScope();
    ~UrgentScope();
    UrgentScope(const UrgentScope&) = delete;
    UrgentScope& operator=(const UrgentScope&) = delete;

private:
    int policy_ = 0;
    int priority_ = 0;
    bool raised_ = false;
};
