#include "ticks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Waits (bounded) until the counter has passed `deadline`.
bool wait_passed(std::uint32_t deadline, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!deadline_passed(deadline))
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(1ms);
    return true;
}
}  // namespace

TEST(Deadlines, CompareBySignOfDifference) {
    struct Case {
        std::uint32_t now, deadline;
        int passed;
    } cases[] = {
        {1000, 1000, 1},
        {999, 1000, 0},
        {0xFFFFFF9Cu, 900, 0},        // 100 ms before the wrap, deadline after it
        {899, 900, 0},
        {900, 900, 1},
        {0, 0x80000001u, 1},          // more than 2^31 ahead counts as passed
        {0, 0x7FFFFFFFu, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(deadline_passed_at(c.now, c.deadline), c.passed) << c.now << " " << c.deadline;

    struct Case16 {
        std::uint16_t now, deadline;
        int passed;
    } cases16[] = {
        {0xFFF0, 0x2700, 0},  // 10000 ms ahead across the wrap
        {0x26FF, 0x2700, 0},
        {0x2700, 0x2700, 1},
        {0, 0x8001, 1},       // more than 32768 ahead
        {0, 0x7FFF, 0},
    };
    for (const Case16& c : cases16) EXPECT_EQ(deadline16_passed_at(c.now, c.deadline), c.passed);
}

TEST(Ticks, CounterRunsAndCurrentValueHasPassed) {
    const std::uint32_t start = ms_ticks.load();
    EXPECT_EQ(deadline_passed(start), 1);
    EXPECT_EQ(deadline_passed(start + 1000), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(ms_ticks.load() - start, 20u);
    EXPECT_EQ(ms_ticks16.load(), std::uint16_t(ms_ticks.load()) & 0xFFFF) ;
}

// Across each wrap a deadline is neither passed at once nor never: it passes
// when the counter reaches it, and not before its time has gone by (only
// lower bounds on time, so a loaded machine cannot fail them).
TEST(Ticks, DeadlinesAcrossTheWraps) {
    ms_ticks_set(0xFFFFFFFFu - 100);
    auto start = std::chrono::steady_clock::now();
    const std::uint32_t deadline = ms_ticks.load() + 300;  // wraps to about 199
    EXPECT_LT(deadline, 300u);
    EXPECT_EQ(deadline_passed(deadline), 0);
    ASSERT_TRUE(wait_passed(deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 295ms);
    EXPECT_LT(ms_ticks.load(), 0x80000000u) << "the counter has wrapped";
    EXPECT_GE(ms_ticks.load(), deadline);

    ms_ticks_set(0x0001FFFFu - 50);
    start = std::chrono::steady_clock::now();
    const std::uint16_t deadline16 = std::uint16_t(ms_ticks16.load() + 200);
    EXPECT_LT(deadline16, 200u);
    EXPECT_EQ(deadline16_passed(deadline16), 0);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!deadline16_passed(deadline16) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(deadline16_passed(deadline16), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 195ms);
    EXPECT_EQ(ms_ticks16.load(), std::uint16_t(ms_ticks.load()));
    EXPECT_EQ(deadline16_passed(std::uint16_t(ms_ticks16.load() + 40000)), 1);
}
