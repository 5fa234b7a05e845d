// When the service's next round comes, and which controllers it sets ahead
// of their drift.
#include "sync_schedule.h"

#include <gtest/gtest.h>

namespace {
// A controller last found `offset_s` off at `at_s`, drifting `ppm` (known
// to ± `uncertainty`) over `span_s` of measurements.
ControllerHistory drifting(std::uint8_t address, double offset_s, double at_s, double ppm, double uncertainty,
                           double span_s) {
    ControllerHistory h;
    h.address = address;
    h.has_end = true;
    h.end_offset_s = offset_s;
    h.end_s = at_s;
    h.drift.has_stretch = true;
    h.drift.stretch_ppm = ppm;
    h.drift.stretch_uncertainty_ppm = uncertainty;
    h.drift.stretch_span_s = span_s;
    return h;
}

const SchedulePolicy kPolicy{0.010, 60, 3600};  // 10 ms, --min-every 60, --every 3600
}  // namespace

TEST(SyncSchedule, ThePeriodFollowsTheFastestDrift) {
    const struct {
        const char* what;
        std::vector<ControllerHistory> history;
        double period_s;
        NextRound::Why why;
        std::uint8_t address;
    } cases[] = {
        {"nothing known: the longest period", {}, 3600, NextRound::Why::Longest, 0},
        {"a slow clock: the longest period", {drifting(17, 0, 1000, 1, 0.1, 3600)}, 3600, NextRound::Why::Longest, 0},
        // 5 ms at 20 ppm (+0.5 of uncertainty): 244 s.
        {"a fast one sets it",
         {drifting(17, 0, 1000, 1, 0.1, 3600), drifting(18, 0, 1000, -19.5, 0.5, 3600)},
         0.005 / 20e-6, NextRound::Why::Drift, 18},
        // Already 3 ms along its way: the period is still from naught (it is
        // set when it would pass the threshold before the next round).
        {"from naught, wherever it is now", {drifting(18, 0.003, 1000, 19.5, 0.5, 3600)}, 0.005 / 20e-6,
         NextRound::Why::Drift, 18},
        {"never sooner than --min-every", {drifting(18, 0.004, 1000, 600, 5, 3600)}, 60, NextRound::Why::Drift, 18},
        {"a rate not known yet: --min-every",
         {drifting(17, 0, 1000, 1, 0.1, 3600), drifting(19, 0, 1000, 1, 0.1, 60)}, 60, NextRound::Why::RateUnknown, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NextRound next = plan_next_round(c.history, {17, 18, 19}, kPolicy);
        EXPECT_NEAR(next.period_s, c.period_s, 1e-6);
        EXPECT_EQ(next.why, c.why);
        EXPECT_EQ(next.address, c.address);
    }
}

// A controller that did not answer is tried again as a failed one is: it
// does not set the period, whatever it drifted before.
TEST(SyncSchedule, AControllerThatDidNotAnswerIsLeftOut) {
    ControllerHistory down = drifting(18, 0, 1000, 300, 5, 3600);
    down.down_rounds = 2;
    EXPECT_EQ(plan_next_round({down}, {18}, kPolicy).period_s, 3600);
    ControllerHistory unknown = drifting(19, 0, 1000, 1, 1, 10);
    unknown.down_rounds = 1;
    EXPECT_EQ(plan_next_round({unknown}, {19}, kPolicy).why, NextRound::Why::Longest);
}

// The drift expected by the next round, in the direction of the drift: the
// line's period once every controller starts from naught, times the rate
// (at its fastest within what is known).
TEST(SyncSchedule, DriftUntilTheNextRound) {
    const std::vector<ControllerHistory> h = {drifting(17, 0, 1000, -9.5, 0.5, 3600),
                                              drifting(18, 0, 1000, 49.5, 0.5, 3600),
                                              drifting(19, 0, 1000, 300, 5, 60)};
    // 18 reaches 5 ms in 100 s: the line's period.
    EXPECT_NEAR(drift_until_next_round(h, {17, 18, 19}, 18, kPolicy), 0.005, 1e-9);
    EXPECT_NEAR(drift_until_next_round(h, {17, 18, 19}, 17, kPolicy), -10e-6 * 100, 1e-9);
    // A round of 20 s: measured again up to 20 s after the next round begins.
    EXPECT_NEAR(drift_until_next_round(h, {17, 18, 19}, 18, kPolicy, 20), 50e-6 * 120, 1e-9);
    EXPECT_EQ(drift_until_next_round(h, {17, 18, 19}, 19, kPolicy), 0) << "its rate is not known yet";
    EXPECT_EQ(drift_until_next_round(h, {17, 18, 19}, 40, kPolicy), 0) << "nothing known of it";
}
