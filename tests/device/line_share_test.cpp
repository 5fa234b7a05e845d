// Taking turns on one line: the moments booked never overlap, and no two
// exchanges ever hold the line at once, whatever the threads do.
#include "line_share.h"
#include "moment_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {
constexpr std::int64_t kMs = 1000;

// Booking: the moment asked for when it is free, else the free moment
// nearest to it within the range, else none.
TEST(LineShareBooking, NearestFreeMomentWithinTheRange) {
    struct Case {
        const char* what;
        std::int64_t earliest, preferred, latest;  // ms after the base
        std::int64_t expect;                       // ms after the base; -1: none
    };
    // Taken before each case: [100, 110] (held 1 ms before to 10 ms after 101).
    const Case cases[] = {
        {"free as asked", 200, 220, 240, 220},
        {"taken: just after the booking", 95, 101, 130, 111},
        {"taken: just before it, when nearer", 80, 99, 130, 91},
        {"nothing free in the range", 98, 101, 104, -1},
        {"a single moment that is taken", 105, 105, 105, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineShare share(10 * kMs, 2);
        const std::int64_t base = mono_us() + 1000 * kMs;
        ASSERT_EQ(share.book(base + 101 * kMs, base + 101 * kMs, base + 101 * kMs, kMs, kMs, 9 * kMs),
                  base + 101 * kMs);
        const std::int64_t got = share.book(base + c.earliest * kMs, base + c.preferred * kMs, base + c.latest * kMs,
                                            kMs, kMs, 9 * kMs);
        EXPECT_EQ(got, c.expect < 0 ? 0 : base + c.expect * kMs);
    }
}

TEST(LineShareBooking, AMomentWhoseRoomHasBegunIsNotBooked) {
    LineShare share(kMs, 1);
    const std::int64_t soon = mono_us() + 2 * kMs;
    EXPECT_EQ(share.book(soon, soon, soon, 0, 50 * kMs, kMs), 0);
}

// Threads reading back to back and threads at booked moments: the line is
// never held twice, a booked turn does not begin before its room, and a
// booking given back frees its stretch.
TEST(LineShareTurns, NoTwoExchangesHoldTheLineAtOnce) {
    LineShare share(300, 4);
    std::mutex mutex;
    struct Held {
        std::int64_t from, to;
    };
    std::vector<Held> held;
    auto hold = [&](LineShare::Turn, std::int64_t for_us) {
        const std::int64_t from = mono_us();
        std::this_thread::sleep_for(std::chrono::microseconds(for_us));
        const std::int64_t to = mono_us();
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back({from, to});
    };
    int early = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) hold(share.take_now(300), 200);
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            const std::int64_t want = mono_us() + 5 * kMs;
            const std::int64_t m = share.book(want, want, want + 20 * kMs, 200, kMs, 500);
            ASSERT_NE(m, 0);
            if (i % 3 == 2) {
                share.cancel(m);
                continue;
            }
            LineShare::Turn turn = share.take_booked(m);
            if (mono_us() < m - kMs) ++early;
            hold(std::move(turn), 300);
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(early, 0);
    ASSERT_EQ(held.size(), 3u * 40 + 7);
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.from < b.from; });
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_LE(held[i - 1].to, held[i].from) << "two turns at once, the " << i << "th";
}

// The pace of reads taking turns back to back: what the reads handed over
// one after the other show, not a read held back for a moment of its own
// nor the pause after a lost reply; unknown until enough were seen.
TEST(LineSharePace, ReadsBackToBackOnly) {
    LineShare share(300, 8);
    std::int64_t at = 1000000;
    auto handover = [&](std::int64_t gap, bool waited = false) {
        at += gap;
        share.saw_exchange(1100);
        share.saw_handover(at, waited);
    };
    handover(0);
    for (int i = 0; i < 8; ++i) handover(1200);
    EXPECT_EQ(share.pace_us(), 0) << "eight gaps are too few to tell";
    handover(1250);
    EXPECT_EQ(share.pace_us(), 1200);
    handover(900, true);   // held back for its moment: its gap says nothing
    handover(45000);       // after a lost reply's allowance
    handover(1180);
    handover(1300);
    handover(1210);
    EXPECT_EQ(share.pace_us(), 1200);
    for (int i = 0; i < 9; ++i) handover(1400);
    EXPECT_EQ(share.pace_us(), 1400) << "a line that became slower";
}
}  // namespace

// A controller asked again after lost replies holds the line for its whole
// allowance: it gets the line only while every round waits for a booked
// moment that its stretch ends before, or once the rounds are done; never
// while one reads back to back.
TEST(LineShareIdle, TakenOnlyWhileEveryRoundWaitsForItsMoment) {
    struct Case {
        const char* what;
        std::int64_t hold_ms;   // the stretch asked for
        bool before_bookings;   // fits before the booked moments
    };
    const Case cases[] = {
        {"fits before the booked moments", 30, true},
        {"too long for any gap: after the rounds", 450, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineShare share(2 * kMs, 2);
        share.join(2);
        std::mutex mutex;
        std::int64_t searched_until = 0, first_booked = 0, left_at = 0;
        auto round = [&](std::int64_t booked_after_ms) {
            for (int i = 0; i < 20; ++i) {
                LineShare::Turn turn = share.take_now(2 * kMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const std::int64_t want = mono_us() + booked_after_ms * kMs;
            const std::int64_t m = share.book(want, want, want + 50 * kMs, 300, kMs, 2 * kMs);
            {
                std::lock_guard<std::mutex> lock(mutex);
                searched_until = std::max(searched_until, want - booked_after_ms * kMs);
                if (m && (!first_booked || m < first_booked)) first_booked = m;
            }
            if (m) {
                LineShare::Turn turn = share.take_booked(m);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::mutex> lock(mutex);
            left_at = std::max(left_at, mono_us());
            share.leave();
        };
        std::int64_t idle_from = 0, idle_to = 0;
        std::thread idle([&] {
            LineShare::Turn turn = share.take_idle(c.hold_ms * kMs);
            idle_from = mono_us();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
            idle_to = mono_us();
        });
        std::thread a(round, 300), b(round, 400);
        a.join();
        b.join();
        idle.join();
        ASSERT_NE(first_booked, 0);
        EXPECT_GE(idle_from, searched_until) << "taken while a round read back to back";
        if (c.before_bookings) {
            EXPECT_LT(idle_to, first_booked) << "ran into a booked moment";
        } else {
            EXPECT_GE(idle_from, left_at - kMs) << "taken before the rounds were done";
        }
    }
}
