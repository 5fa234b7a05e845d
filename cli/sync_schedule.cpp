#include "sync_schedule.h"

#include <algorithm>
#include <cmath>

namespace {
// The rate to plan with: as fast as it may be, within what is known of it.
double planning_rate_ppm(const ClockDrift& d) { return std::fabs(d.rate_ppm()) + d.uncertainty_ppm(); }

// Seconds until a clock at `offset_s` drifting at `rate_ppm` (signed) is
// half the threshold off on its side.
double time_to_half(double offset_s, double rate_ppm, double plan_ppm, double max_offset_s) {
    if (plan_ppm <= 0) return INFINITY;
    const double ahead = rate_ppm >= 0 ? offset_s : -offset_s;  // how far along its way it is
    return std::max(0.0, (max_offset_s / 2 - ahead) / (plan_ppm * 1e-6));
}
}  // namespace

NextRound plan_next_round(const std::vector<ControllerHistory>& history, const std::vector<std::uint8_t>& addresses,
                          const SchedulePolicy& policy) {
    NextRound next;
    double soonest = policy.every_s;
    for (std::uint8_t address : addresses) {
        const ControllerHistory* h = find_history(history, address);
        if (!h || h->down_rounds > 0 || !h->has_end) continue;
        if (!h->drift.known()) {
            if (policy.min_every_s < soonest) {
                soonest = policy.min_every_s;
                next = NextRound{0, NextRound::Why::RateUnknown, address, 0};
            }
            continue;
        }
        // From naught, as a set leaves it: one that is further along is set
        // at the round when it would otherwise pass the threshold before
        // the next (drift_until_next_round).
        const double rate = h->drift.rate_ppm();
        const double t = time_to_half(0, rate, planning_rate_ppm(h->drift), policy.max_offset_s);
        if (t < soonest) {
            soonest = t;
            next = NextRound{0, NextRound::Why::Drift, address, rate};
        }
    }
    next.period_s = std::clamp(soonest, std::min(policy.min_every_s, policy.every_s), policy.every_s);
    return next;
}

double drift_until_next_round(const std::vector<ControllerHistory>& history, const std::vector<std::uint8_t>& addresses,
                              std::uint8_t address, const SchedulePolicy& policy, double round_s) {
    const ControllerHistory* h = find_history(history, address);
    if (!h || !h->drift.known()) return 0;
    // The line's period once every controller starts from naught: the
    // fastest known one reaches half the threshold.
    double period = policy.every_s;
    for (std::uint8_t other : addresses) {
        const ControllerHistory* o = find_history(history, other);
        if (o && o->down_rounds == 0 && o->drift.known())
            period = std::min(period, time_to_half(0, o->drift.rate_ppm(), planning_rate_ppm(o->drift), policy.max_offset_s));
    }
    period = std::clamp(period, std::min(policy.min_every_s, policy.every_s), policy.every_s);
    const double rate = h->drift.rate_ppm();
    const double plan = rate >= 0 ? planning_rate_ppm(h->drift) : -planning_rate_ppm(h->drift);
    // It is measured again up to a round's length after the next round begins.
    return plan * 1e-6 * (period + std::max(0.0, round_s));
}
