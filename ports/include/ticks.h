// The millisecond counters that every deadline of the port layer runs on.
// They are read from CLOCK_MONOTONIC when asked: no thread counts them.
#pragma once

#include <atomic>
#include <cstdint>

// CLOCK_MONOTONIC in milliseconds plus the test offset, cut to 32 bits.
struct MsTicks {
    std::uint32_t load(std::memory_order = std::memory_order_relaxed) const;
};
// Its low 16 bits.
struct MsTicks16 {
    std::uint16_t load(std::memory_order = std::memory_order_relaxed) const;
};
extern const MsTicks ms_ticks;
extern const MsTicks16 ms_ticks16;

// 1 when the counter has reached or passed the deadline; wrap-safe.
int deadline_passed(std::uint32_t deadline);
int deadline16_passed(std::uint16_t deadline);

// The same tests against a given counter value.
constexpr int deadline_passed_at(std::uint32_t now, std::uint32_t deadline) {
    return (std::uint32_t(now - deadline) & 0x80000000u) == 0;
}
constexpr int deadline16_passed_at(std::uint16_t now, std::uint16_t deadline) {
    return (std::uint16_t(now - deadline) & 0x8000u) == 0;
}

// Milliseconds left until a deadline on ms_ticks; 0 once it has passed.
inline int deadline_remaining_ms(std::uint32_t deadline) {
    const std::int32_t left = std::int32_t(deadline - ms_ticks.load());
    return left < 0 ? 0 : left;
}

// Moves the counters so that ms_ticks reads `value` now and runs on from
// there. Lets tests cross the 32-bit and 16-bit wraps without waiting 49 days.
void ms_ticks_set(std::uint32_t value);
