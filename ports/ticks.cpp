/*
 * Computes the counter at every load from the monotonic clock plus an offset, so nothing has to
 * advance it between reads.
 */
#include "ticks.h"

#include <ctime>

const MsTicks ms_ticks{};
const MsTicks16 ms_ticks16{};

namespace {
std::atomic<std::uint32_t> tick_offset{0};

std::uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}
}  // namespace

std::uint32_t MsTicks::load(std::memory_order) const {
    return monotonic_ms() + tick_offset.load(std::memory_order_relaxed);
}

std::uint16_t MsTicks16::load(std::memory_order) const { return std::uint16_t(ms_ticks.load()); }

int deadline_passed(std::uint32_t deadline) { return deadline_passed_at(ms_ticks.load(), deadline); }

int deadline16_passed(std::uint16_t deadline) { return deadline16_passed_at(ms_ticks16.load(), deadline); }

// Unsigned wrap allows a value below the clock: 5 set at 1000 stores 2^32 - 995, and the next sum
// wraps to 5.
void ms_ticks_set(std::uint32_t value) { tick_offset.store(value - monotonic_ms(), std::memory_order_relaxed); }
