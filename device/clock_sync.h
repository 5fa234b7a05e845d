// One round of keeping a controller's clock right: measure its offset to the
// PC's clock, set it when it is off by more than the threshold, and measure
// again to verify the set.
#pragma once

#include "clock_alignment.h"
#include "utrk_device.h"

#include <atomic>
#include <functional>

// A verification too coarse to decide is made again this many times at most.
constexpr int kVerificationsAgain = 2;

struct SyncPolicy {
    double max_offset_ms = 10;  // beyond this (or measured no better), set
    int refinements = 6;        // of each measurement, at the most
    // A measurement ends as soon as its bracket settles the round's decision
    // with margin (within the threshold, or beyond it), stating the
    // uncertainty it reached; false: every refinement is made.
    bool stop_when_decided = false;
    bool may_set = true;        // false: measure only (the PC's clock is not synchronised)
    // How far the clock is expected to drift by the next round: one that
    // would then be beyond the threshold is set now.
    double lead_ms = 0;
    // With lead_ms: how far inside the threshold the drifting clock is kept
    // then, for what a measurement may be off by beyond its stated
    // uncertainty (a reply's jitter, a round that comes a little late).
    double guard_ms = 0;
    // With stop_when_decided, a measurement also goes on until it is known
    // this well (0: as soon as the decision is settled), so that the drift
    // learnt from it is worth something.
    double wanted_uncertainty_ms = 0;
};

struct SyncHooks {
    const std::atomic<bool>* stop = nullptr;  // ends the round between exchanges
    // True when the PC's clock was stepped since the last call: what was
    // measured or set against the old clock is worthless.
    std::function<bool()> clock_stepped;
    // The line, when other controllers' rounds share it (see LineShare).
    LineShare* share = nullptr;
    // Replies lost in a row at the line's roll call: the round's first read
    // asks again (MeasureHooks::lost_in_a_row).
    int lost_at_roll_call = 0;
    // MeasureHooks::asks_again_when_idle.
    bool asks_again_when_idle = false;
};

enum class SyncStatus {
    InSync,       // within the threshold; nothing set
    Corrected,    // was off, set, and verified within the threshold
    NotSet,       // off, but setting was not allowed
    StillOff,     // set, yet the verification finds it beyond the threshold, or
                  // cannot show it within after measuring again
    Failed,       // no reply, a bad reply, a refused set or a standing clock
    Stopped,      // stop was asked for
};

struct SyncReport {
    SyncStatus status = SyncStatus::Failed;
    ClockOffset before;
    bool set = false;              // a set was sent
    DeviceResult set_result = Ok;  // its result, when sent
    ClockOffset after;             // the verification, when set
    int sets = 0;                  // frames sent: a set whose reply was lost is sent again only
                                   // when the verification finds the clock still off
    int verifications = 0;         // measurements after the last set: more than one when
                                   // one was too coarse to tell
    int retries = 0;               // reads and sets sent again after a lost reply
    int restarts = 0;              // rounds begun again after a step of the PC's clock
    bool pc_clock_unsteady = false;  // stepped again and again: the round gave up

    // A set failed outright is not measured after: `after` is then empty.
    bool measured_after() const { return set && after.result == Ok && after.reads > 0; }
    // The set took: the controller said so, or its answer was lost and the
    // verification found the clock right.
    bool set_took() const;
    // The result that failed the round, for its text.
    DeviceResult failure() const;
};

// Within the threshold: no further off, and known at least that well.
bool within(const ClockOffset& o, double max_offset_ms);

SyncReport sync_controller(UTRKDevice& device, const LineTiming& timing, const SyncPolicy& policy,
                           const SyncHooks& hooks = {});

// "in-sync", "corrected", ...: the status as scripts and the journal see it.
const char* sync_status_name(SyncStatus s);

// Whether an offset known this well settles a round's decision: the whole
// interval within the threshold, or the whole interval beyond it.
bool decision_is_settled(double offset_ms, double uncertainty_ms, double max_offset_ms);
