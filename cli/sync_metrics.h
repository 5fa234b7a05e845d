// The metrics of sync rounds in the Prometheus text format, for the node
// exporter's textfile collector: written after every round, replacing the
// file atomically. What must outlive a run (the count of sets, the last set,
// the offset a drift is worked out from) is kept in a state file beside
// com.ini.
#pragma once

#include "clock_drift.h"

#include <cstdint>
#include <string>
#include <vector>

// One controller's part of a round.
struct ControllerRound {
    std::uint8_t address = 0;
    bool up = false;        // it answered in this round
    bool measured = false;  // offset_s is known: the end of the round
    double offset_s = 0;
    double uncertainty_s = 0;
    double at_s = 0;  // wall clock moment of offset_s
    bool measured_before = false;  // its offset before any set of this round
    double before_s = 0;
    double before_uncertainty_s = 0;
    double before_at_s = 0;
    bool set = false;       // a set took in this round
    bool set_sent = false;  // a set was sent (it may have taken even when unconfirmed)
    // Not in this round (a round that tries only the controllers that
    // failed): the last round's values, shown again but not counted again.
    bool carried = false;
};

struct SyncRound {
    std::string port;
    double started_s = 0;   // wall clock, seconds since the epoch
    double duration_s = 0;
    double period_s = 0;    // the time to the next round; 0 for one round
    double next_round_s = 0;  // when it comes (wall clock); 0 for one round
    bool port_open = true;  // false: the port could not be opened, the controllers not reached
    double max_offset_s = 0;
    bool pc_synchronised = false;
    double pc_error_s = 0;
    std::vector<ControllerRound> controllers;
    // Controllers the round did not finish because a stop was asked for.
    std::vector<std::uint8_t> left_on_stop;
};

// What is kept of a controller across rounds and runs.
struct ControllerHistory {
    std::uint8_t address = 0;
    std::uint64_t sets = 0;
    double last_set_s = 0;  // 0: never
    bool has_end = false;   // the offset at the end of its last measured round
    double end_offset_s = 0;
    double end_s = 0;       // when it was measured
    ClockDrift drift;
    std::uint32_t down_rounds = 0;  // rounds in a row without an answer
};

// The history of one controller, or null when it has none.
const ControllerHistory* find_history(const std::vector<ControllerHistory>& history, std::uint8_t address);

// Folds a round into the history: sets, last set, and the drift (the offset
// before any set against the stretch since the last one; a set starts a new
// stretch at its verification).
void update_history(std::vector<ControllerHistory>& history, const SyncRound& round);

// The metrics text of a round with its history.
std::string format_sync_metrics(const SyncRound& round, const std::vector<ControllerHistory>& history);

// The history as kept in the state file, and back; lines of other ports are
// kept as they are by the caller's file, not parsed here.
std::vector<ControllerHistory> parse_history(const std::string& text, const std::string& port);
std::string format_history(const std::vector<ControllerHistory>& history, const std::string& port);

struct RecordOutcome {
    int error = 0;             // the errno of what failed, 0 when both were written
    std::string failed_path;   // the file that could not be written
    std::string moved_aside;   // a state file that could not be read, kept under this name
};
// The history of `port` kept in the state file. A state file that cannot be
// read as one (too large, not a regular file, lines that are not state) is
// moved aside to STATE.broken-TIME, never replaced unseen.
std::vector<ControllerHistory> load_history(const std::string& state_path, const std::string& port,
                                            RecordOutcome& outcome);

// Saves `history` as the port's lines of the state file (other ports' lines
// kept) and writes the metrics file; both replaced atomically.
RecordOutcome record_sync_round(const std::string& metrics_path, const std::string& state_path, const SyncRound& round,
                                const std::vector<ControllerHistory>& history);

// A one-off round: the history read from the state file, the round folded
// in, both files written.
RecordOutcome record_sync_round(const std::string& metrics_path, const std::string& state_path,
                                const SyncRound& round);
