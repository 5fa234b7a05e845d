// The metrics of sync rounds in the Prometheus text format, for the node
// exporter's textfile collector: written after every round, replacing the
// file atomically. What must outlive a run (the count of sets, the last set,
// the offset a drift is worked out from) is kept in a state file beside
// com.ini.
#pragma once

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
    bool measured_before = false;  // its offset before any set of this round
    double before_s = 0;
    bool set = false;  // a set took in this round
    // Not in this round (a round that tries only the controllers that
    // failed): the last round's values, shown again but not counted again.
    bool carried = false;
};

struct SyncRound {
    std::string port;
    double started_s = 0;   // wall clock, seconds since the epoch
    double duration_s = 0;
    double period_s = 0;    // --every; 0 for one round
    double max_offset_s = 0;
    bool pc_synchronised = false;
    double pc_error_s = 0;
    std::vector<ControllerRound> controllers;
};

// What is kept of a controller across rounds and runs.
struct ControllerHistory {
    std::uint8_t address = 0;
    std::uint64_t sets = 0;
    double last_set_s = 0;  // 0: never
    bool has_end = false;   // the offset at the end of its last measured round
    double end_offset_s = 0;
    double end_s = 0;
    bool has_drift = false;
    double drift_ppm = 0;
    std::uint32_t down_rounds = 0;  // rounds in a row without an answer
};

// Folds a round into the history (sets, last set, drift from the offset at
// the end of the last round to the offset before any set of this one).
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
// Reads the state file, folds the round in, saves it, and writes the metrics
// file; both replaced atomically. A state file that cannot be read as one
// (too large, not a regular file, lines that are not state) is moved aside
// to STATE.broken-TIME first, never replaced unseen.
RecordOutcome record_sync_round(const std::string& metrics_path, const std::string& state_path,
                                const SyncRound& round);
