#include "ticks.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

std::atomic<std::uint32_t> ms_ticks{0};
std::atomic<std::uint16_t> ms_ticks16{0};

namespace {
std::atomic<std::uint32_t> tick_offset{0};
std::once_flag tick_once;

std::uint32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}

void refresh() {
    std::uint32_t now = monotonic_ms() + tick_offset.load(std::memory_order_relaxed);
    ms_ticks.store(now, std::memory_order_relaxed);
    ms_ticks16.store(std::uint16_t(now), std::memory_order_relaxed);
}

[[noreturn]] void tick_thread() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        refresh();
    }
}
}  // namespace

void tick_thread_start() {
    std::call_once(tick_once, [] {
        refresh();  // deadlines formed before the first wake-up are valid
        std::thread(tick_thread).detach();
    });
}

int deadline_passed(std::uint32_t deadline) {
    return deadline_passed_at(ms_ticks.load(std::memory_order_relaxed), deadline);
}

int deadline16_passed(std::uint16_t deadline) {
    return deadline16_passed_at(ms_ticks16.load(std::memory_order_relaxed), deadline);
}

void ms_ticks_set(std::uint32_t value) {
    tick_offset.store(value - monotonic_ms(), std::memory_order_relaxed);
    refresh();
}
