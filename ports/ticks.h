// The millisecond counter that every deadline of the port layer runs on.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<std::uint32_t> ms_ticks;    // CLOCK_MONOTONIC in ms, cut to 32 bits
extern std::atomic<std::uint16_t> ms_ticks16;  // its low 16 bits

// Starts the tick thread (once; later calls do nothing).
void tick_thread_start();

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
    const std::int32_t left = std::int32_t(deadline - ms_ticks.load(std::memory_order_relaxed));
    return left < 0 ? 0 : left;
}

// Moves the counter so that it reads `value` now and runs on from there.
// Lets tests cross the 32-bit and 16-bit wraps without waiting 49 days.
void ms_ticks_set(std::uint32_t value);
