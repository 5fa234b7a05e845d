#include "clock_sync.h"

#include <cmath>

namespace {
// A clock that keeps being stepped under us is not worth fighting: after
// this many fresh starts the round gives up.
constexpr int kMaxRestarts = 3;

bool stepped(const SyncHooks& h) { return h.clock_stepped && h.clock_stepped(); }
bool stopping(const SyncHooks& h) { return h.stop && h.stop->load(); }
}  // namespace

bool within(const ClockOffset& o, double max_offset_ms) {
    return o.result == Ok && std::fabs(o.offset_ms) <= max_offset_ms && o.uncertainty_ms <= max_offset_ms;
}

DeviceResult SyncReport::failure() const {
    if (before.result != Ok) return before.result;
    if (set && set_result != Ok) return set_result;
    if (set && after.result != Ok) return after.result;
    return Ok;
}

namespace {
// What one step of the round leaves to do.
enum class Next { Go, Restart, End };
}  // namespace

SyncReport sync_controller(UTRKDevice& device, const LineTiming& timing, const SyncPolicy& policy,
                           const SyncHooks& hooks) {
    SyncReport report;
    if (hooks.clock_stepped) hooks.clock_stepped();  // a step before the round does not count
    // A measurement: stopped, failed, or worthless because the PC's clock
    // was stepped meanwhile (then the round begins again).
    auto measure = [&](ClockOffset& into) {
        into = MeasureClockOffset(device, timing, policy.refinements, hooks.stop);
        if (into.stopped || stopping(hooks)) {
            report.status = SyncStatus::Stopped;
            return Next::End;
        }
        if (into.result != Ok) {
            report.status = SyncStatus::Failed;
            return Next::End;
        }
        return stepped(hooks) ? Next::Restart : Next::Go;
    };
    for (; report.restarts <= kMaxRestarts; ++report.restarts) {
        report.set = false;
        report.after = ClockOffset{};
        Next next = measure(report.before);
        if (next == Next::End) return report;
        if (next == Next::Restart) continue;
        if (within(report.before, policy.max_offset_ms)) {
            report.status = SyncStatus::InSync;
            return report;
        }
        if (!policy.may_set) {
            report.status = SyncStatus::NotSet;
            return report;
        }
        report.set = true;
        report.set_result = WriteClockAligned(device, timing);
        if (report.set_result != Ok) {
            report.status = SyncStatus::Failed;
            return report;
        }
        // Stepped between the measurement and the set: the frame may have
        // carried the old clock's second. Measure and decide again.
        if (stepped(hooks)) continue;
        next = measure(report.after);
        if (next == Next::End) return report;
        if (next == Next::Restart) continue;
        report.status = within(report.after, policy.max_offset_ms) ? SyncStatus::Corrected : SyncStatus::StillOff;
        return report;
    }
    // The clock would not hold still long enough for one clean round.
    report.restarts = kMaxRestarts;
    report.status = SyncStatus::Failed;
    report.pc_clock_unsteady = true;
    return report;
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
