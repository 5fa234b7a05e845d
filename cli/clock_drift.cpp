#include "clock_drift.h"

#include <cmath>

namespace {
// Two estimates of one rate combined by their weights (1 / uncertainty²).
void combine(double a, double ua, double b, double ub, double& out, double& u_out) {
    const double wa = 1 / std::max(ua * ua, 1e-12), wb = 1 / std::max(ub * ub, 1e-12);
    out = (a * wa + b * wb) / (wa + wb);
    u_out = 1 / std::sqrt(wa + wb);
}
}  // namespace

void ClockDrift::observe(double at_s, double offset_s, double uncertainty_s) {
    if (!has_start) {
        restart_at(at_s, offset_s, uncertainty_s);
        return;
    }
    const double span = at_s - start_at_s;
    // Too close to the start to say anything (or the PC's clock went back).
    if (span < 1) return;
    // The stretch's rate is the one its best measurement gives: one measured
    // only as well as a round's decision needed (milliseconds) says less
    // than an earlier one measured to a fraction of that, and does not
    // replace it; the stretch still spans up to it.
    const double uncertainty_ppm = (uncertainty_s + start_uncertainty_s) / span * 1e6;
    if (!has_stretch || uncertainty_ppm <= stretch_uncertainty_ppm) {
        stretch_ppm = (offset_s - start_offset_s) / span * 1e6;
        stretch_uncertainty_ppm = uncertainty_ppm;
    }
    has_stretch = true;
    stretch_span_s = span;
}

void ClockDrift::restart() {
    if (has_stretch) {
        if (has_earlier) {
            combine(earlier_ppm, earlier_uncertainty_ppm, stretch_ppm, stretch_uncertainty_ppm, earlier_ppm,
                    earlier_uncertainty_ppm);
            earlier_span_s += stretch_span_s;
        } else {
            earlier_ppm = stretch_ppm;
            earlier_uncertainty_ppm = stretch_uncertainty_ppm;
            earlier_span_s = stretch_span_s;
            has_earlier = true;
        }
    }
    has_start = has_stretch = false;
    stretch_ppm = stretch_uncertainty_ppm = stretch_span_s = 0;
}

void ClockDrift::restart_at(double at_s, double offset_s, double uncertainty_s) {
    restart();
    has_start = true;
    start_at_s = at_s;
    start_offset_s = offset_s;
    start_uncertainty_s = uncertainty_s;
}

ClockDrift::Rate ClockDrift::best() const {
    if (has_stretch && has_earlier) {
        Rate r;
        combine(earlier_ppm, earlier_uncertainty_ppm, stretch_ppm, stretch_uncertainty_ppm, r.ppm, r.uncertainty_ppm);
        return r;
    }
    return has_stretch ? Rate{stretch_ppm, stretch_uncertainty_ppm} : Rate{earlier_ppm, earlier_uncertainty_ppm};
}

double ClockDrift::rate_ppm() const { return best().ppm; }

double ClockDrift::uncertainty_ppm() const { return best().uncertainty_ppm; }

double ClockDrift::span_s() const { return (has_stretch ? stretch_span_s : 0) + (has_earlier ? earlier_span_s : 0); }
