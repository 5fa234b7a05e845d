// How fast a controller's clock runs away from the PC's, learnt from its
// measurements across rounds: between two sets the clock runs free, so the
// offsets measured in that stretch, against the first of them, give its
// rate; the stretches before the last set are kept, combined by how well
// each one knows the rate.
#pragma once

// A stretch must span this long before a rate counts as known: the service
// measures a controller whose rate is unknown at its shortest period.
constexpr double kDriftKnownSpanS = 120;

struct ClockDrift {
    // Where the current stretch began: the first measurement since the last
    // set (or the one that verified it).
    bool has_start = false;
    double start_at_s = 0, start_offset_s = 0, start_uncertainty_s = 0;
    // The current stretch's rate, from its start to the measurement that
    // knows it best, and how long the stretch spans so far.
    bool has_stretch = false;
    double stretch_ppm = 0, stretch_uncertainty_ppm = 0, stretch_span_s = 0;
    // The stretches before, combined.
    bool has_earlier = false;
    double earlier_ppm = 0, earlier_uncertainty_ppm = 0, earlier_span_s = 0;

    // A measurement (wall clock seconds, offset and how well it is known, in
    // seconds) of a clock left alone since the stretch's start.
    void observe(double at_s, double offset_s, double uncertainty_s);
    // The clock was set (or may have been): the stretch so far is kept
    // among the earlier ones, and a new one starts at `after` when the set
    // was verified, else at the next measurement.
    void restart();
    void restart_at(double at_s, double offset_s, double uncertainty_s);

    // Any rate at all, and the best one with its uncertainty (ppm).
    bool has_rate() const { return has_stretch || has_earlier; }
    double rate_ppm() const;
    double uncertainty_ppm() const;
    // How long the measurements behind the rate span, in seconds.
    double span_s() const;
    bool known() const { return has_rate() && span_s() >= kDriftKnownSpanS; }

private:
    struct Rate {
        double ppm = 0, uncertainty_ppm = 0;
    };
    // The current stretch and the earlier ones together, by weight.
    Rate best() const;
};
