// When the service's next round comes, from what it knows of each
// controller's drift: the fastest one may reach half the threshold by then,
// no more; and how far each controller will have drifted by then, so that
// one that would pass the threshold before the next round is set now.
#pragma once

#include "sync_metrics.h"

#include <cstdint>
#include <vector>

struct SchedulePolicy {
    double max_offset_s = 0.01;
    double min_every_s = 60;   // never sooner
    double every_s = 3600;     // never later
};

struct NextRound {
    double period_s = 0;
    enum class Why { Longest, Drift, RateUnknown } why = Why::Longest;
    std::uint8_t address = 0;  // the controller that set the period, for Drift and RateUnknown
    double drift_ppm = 0;      // its rate, for Drift
};

// The period from one round of `addresses` to the next, from their history:
// the time the fastest known drift takes from naught to half the
// threshold. A controller that did not answer in its last round is left
// out: it is tried again as a failed one is.
NextRound plan_next_round(const std::vector<ControllerHistory>& history, const std::vector<std::uint8_t>& addresses,
                          const SchedulePolicy& policy);

// How far (seconds) the controller's clock will move before the next round
// measures it, as far as its known rate says: the line's period and a
// round's length `round_s` more. 0 while the rate is not known.
double drift_until_next_round(const std::vector<ControllerHistory>& history, const std::vector<std::uint8_t>& addresses,
                              std::uint8_t address, const SchedulePolicy& policy, double round_s = 0);
