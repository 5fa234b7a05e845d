#include "clock_sync.h"

#include <cmath>

namespace {
bool stopping(const SyncHooks& h) { return h.stop && h.stop->load(); }
}  // namespace

bool within(const ClockOffset& o, double max_offset_ms) {
    return o.result == Ok && std::fabs(o.offset_ms) <= max_offset_ms && o.uncertainty_ms <= max_offset_ms;
}

bool decision_is_settled(double offset_ms, double uncertainty_ms, double max_offset_ms) {
    // Within: the whole interval inside the threshold. Beyond: the whole
    // interval outside it.
    return std::fabs(offset_ms) + uncertainty_ms <= max_offset_ms ||
           std::fabs(offset_ms) - uncertainty_ms > max_offset_ms;
}

bool SyncReport::set_took() const {
    return set && (set_result == Ok || (reply_lost(set_result) && status == SyncStatus::Corrected));
}

DeviceResult SyncReport::failure() const {
    if (pc_clock_unsteady) return PcClockStepped;
    if (before.result != Ok) return before.result;
    if (set && set_result != Ok && !reply_lost(set_result)) return set_result;
    if (set && after.result != Ok) return after.result;
    if (set && set_result != Ok) return set_result;
    return Ok;
}

namespace {
// What one step of the round leaves to do.
enum class Next { Go, Restart, End };
}  // namespace

SyncReport sync_controller(UTRKDevice& device, const LineTiming& timing, const SyncPolicy& policy,
                           const SyncHooks& hooks) {
    SyncReport report;
    // One count of the PC clock's steps for the whole round: its
    // measurements, its sets and its fresh starts draw from it.
    ClockStepCount steps(hooks.clock_stepped);
    steps.forget();  // a step before the round does not count
    RetryBudget budget;
    MeasureHooks measure_hooks{hooks.stop, &budget, hooks.clock_stepped, &steps, {}, hooks.share,
                               hooks.lost_at_roll_call, hooks.asks_again_when_idle};
    // Before a set the decision is on where the clock will be by the next
    // round; after it, on where the set left it.
    double lead_ms = policy.lead_ms;
    if (policy.stop_when_decided) measure_hooks.decided = [&policy, &lead_ms](double offset_ms, double uncertainty_ms) {
        if (uncertainty_ms > policy.wanted_uncertainty_ms && policy.wanted_uncertainty_ms > 0) return false;
        const double max = policy.max_offset_ms;
        const double ahead_max = lead_ms != 0 ? max - policy.guard_ms : max;
        auto whole_within = [&](double o, double m) { return std::fabs(o) + uncertainty_ms <= m; };
        auto whole_beyond = [&](double o, double m) { return std::fabs(o) - uncertainty_ms > m; };
        return (whole_within(offset_ms, max) && whole_within(offset_ms + lead_ms, ahead_max)) ||
               whole_beyond(offset_ms, max) || whole_beyond(offset_ms + lead_ms, ahead_max);
    };
    auto ended = [&](SyncStatus status) {
        report.status = status;
        return report;
    };
    // A measurement: stopped, failed, or worthless because the PC's clock
    // was stepped after it (then the round begins again).
    auto measure = [&](ClockOffset& into) {
        into = MeasureClockOffset(device, timing, policy.refinements, measure_hooks);
        measure_hooks.lost_in_a_row = 0;  // the roll call's loss counts for the first only
        report.restarts += into.restarts;
        report.retries += into.retries;
        if (into.stopped || stopping(hooks)) {
            report.status = SyncStatus::Stopped;
            return Next::End;
        }
        if (into.result != Ok) {
            report.pc_clock_unsteady = into.clock_stepped;
            report.status = SyncStatus::Failed;
            return Next::End;
        }
        if (!steps.stepped_again()) return Next::Go;
        if (steps.given_up()) {
            // The clock would not hold still long enough for one clean round.
            report.pc_clock_unsteady = true;
            report.status = SyncStatus::Failed;
            return Next::End;
        }
        ++report.restarts;
        return Next::Restart;
    };
    // Each fresh start counts a step, so the count ends the loop.
    for (;;) {
        report.set = false;
        report.after = ClockOffset{};
        lead_ms = policy.lead_ms;
        Next next = measure(report.before);
        if (next == Next::End) return ended(report.status);
        if (next == Next::Restart) continue;
        // Where its drift will carry it by the next round: left alone only
        // when the whole interval is still within the threshold then.
        const bool stays_within = policy.lead_ms == 0 ||
                                  std::fabs(report.before.offset_ms + policy.lead_ms) + report.before.uncertainty_ms <=
                                      policy.max_offset_ms - policy.guard_ms;
        if (within(report.before, policy.max_offset_ms) && stays_within) return ended(SyncStatus::InSync);
        lead_ms = 0;
        if (!policy.may_set) return ended(SyncStatus::NotSet);
        // Set, and verify by reading the clock again. A set whose answer was
        // lost is not sent again blindly: the verification decides whether it
        // took, and only a clock still off is set once more.
        for (int resets = 0;; ++resets) {
            report.set = true;
            ++report.sets;
            report.set_result = WriteClockAligned(device, timing, nullptr, steps, hooks.share);
            if (report.set_result == PcClockStepped) {
                report.pc_clock_unsteady = true;
                return ended(SyncStatus::Failed);
            }
            if (report.set_result != Ok && !reply_lost(report.set_result)) return ended(SyncStatus::Failed);
            next = measure(report.after);
            report.verifications = 1;
            // A verification too coarse to tell (its interval reaches across
            // the threshold) says nothing either way: it is made again.
            while (next == Next::Go && report.verifications <= kVerificationsAgain &&
                   !within(report.after, policy.max_offset_ms) &&
                   !decision_is_settled(report.after.offset_ms, report.after.uncertainty_ms, policy.max_offset_ms)) {
                next = measure(report.after);
                ++report.verifications;
            }
            if (next != Next::Go) break;
            if (within(report.after, policy.max_offset_ms)) return ended(SyncStatus::Corrected);
            if (!reply_lost(report.set_result) || !budget.allows_one_more() || resets >= kRetriesInARow)
                return ended(SyncStatus::StillOff);
            ++budget.used;
            ++report.retries;
        }
        if (next == Next::End) return ended(report.status);
    }
}

const char* sync_status_name(SyncStatus s) {
    switch (s) {
        case SyncStatus::InSync: return "in-sync";
        case SyncStatus::Corrected: return "corrected";
        case SyncStatus::NotSet: return "not-set";
        case SyncStatus::StillOff: return "still-off";
        case SyncStatus::Failed: return "failed";
        case SyncStatus::Stopped: return "stopped";
    }
    return "failed";
}
