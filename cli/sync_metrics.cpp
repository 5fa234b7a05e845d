/*
 * Folds finished sync rounds into each controller's history and writes two files: a metrics text
 * describing the last round, and a state file that carries the histories to the next run. The
 * state holds a line per port and controller, so several ports can share it. A caller loads the
 * history, applies update_history to a round and then records both; the three-argument
 * record_sync_round does all of that in one call. The state is replaced before the metrics, and an
 * unreadable state is renamed, not overwritten. Failures come back in RecordOutcome; nothing is
 * printed here.
 */
#include "sync_metrics.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {
// A label value as the text format wants it: backslash, quote and line end escaped.
std::string label(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Chooses the format by magnitude: 1700000000.25 is written as 1700000000.250, where nine
// significant digits would give 1.7e+09, while 0.0125 stays 0.0125.
std::string number(double v) {
    char buf[48];
    // Moments to the millisecond; offsets and the like to nine digits.
    std::snprintf(buf, sizeof buf, std::fabs(v) >= 1e6 ? "%.3f" : "%.9g", v);
    return buf;
}


// Finds the entry for an address or appends an empty one. The reference points into the vector, so
// it holds only until the next entry is added.
ControllerHistory& history_of(std::vector<ControllerHistory>& history, std::uint8_t address) {
    for (ControllerHistory& h : history)
        if (h.address == address) return h;
    history.push_back(ControllerHistory{});
    history.back().address = address;
    return history.back();
}

// The state file's text; false when there is one that is no state file
// (not a regular file, over 1 MiB, or unreadable).
bool read_state_file(const std::string& path, std::string& text) {
    text.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link at
    // this path fail here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // No file yet counts as an empty state, as on a first run; any other open failure is reported
    // as a bad file.
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 1024 * 1024;
    if (ok) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        ok = n == 0;
    }
    ::close(fd);
    return ok;
}

// Whether every line is a state line: "port<TAB>nine fields", and the drift's
// twelve after them in a file written since drift is learnt.
bool state_lines_are_whole(const std::string& text) {
    // Checks only the shape, for the lines of all ports, before record_sync_round rewrites the
    // file. An empty text passes; one bad line fails the whole file.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) return false;
        std::istringstream fields(line.substr(tab + 1));
        // Read as unsigned: extraction into a uint8_t would take a single character, not a number.
        unsigned address = 0;
        unsigned long long sets = 0;
        double d = 0;
        int i = 0;
        if (!(fields >> address >> sets >> d >> i >> d >> d >> i >> d >> i) || address > 255) return false;
        std::string rest;
        int more = 0;
        while (fields >> rest) {
            char* end = nullptr;
            std::strtod(rest.c_str(), &end);
            // strtod stops at the first character it cannot use, so 1.5x leaves end at x and the
            // line is refused.
            if (*end) return false;
            ++more;
        }
        if (more != 0 && more != 12) return false;
    }
    return true;
}

}  // namespace

const ControllerHistory* find_history(const std::vector<ControllerHistory>& history, std::uint8_t address) {
    for (const ControllerHistory& h : history)
        if (h.address == address) return &h;
    return nullptr;
}

// Applies one round to the histories, adding entries for new addresses. Apply each round once:
// sets and down_rounds are counters, and a repeat would count it twice.
void update_history(std::vector<ControllerHistory>& history, const SyncRound& round) {
    const double now = round.started_s + round.duration_s;
    for (const ControllerRound& c : round.controllers) {
        // A carried entry repeats an earlier round's result, which is not to be counted again.
        if (c.carried) continue;
        ControllerHistory& h = history_of(history, c.address);
        // The clock ran free since the stretch began: this round's offset
        // before any set extends it. A set (or one that may have been
        // carried out) begins the next stretch at its verification.
        if (c.measured_before) h.drift.observe(c.before_at_s, c.before_s, c.before_uncertainty_s);
        if (c.set_sent) {
            if (c.measured) h.drift.restart_at(c.at_s, c.offset_s, c.uncertainty_s);
            else h.drift.restart();
        }
        // Counts only unbroken silence: 2 becomes 3 after another unanswered round, and one answer
        // brings it back to 0.
        h.down_rounds = c.up ? 0 : h.down_rounds + 1;
        // Separate from set_sent above: a set that was sent but is not known to have worked
        // restarts the drift without counting as a set.
        if (c.set) {
            ++h.sets;
            h.last_set_s = now;
        }
        if (c.measured) {
            h.has_end = true;
            h.end_offset_s = c.offset_s;
            h.end_s = c.at_s > 0 ? c.at_s : now;
        }
    }
}

namespace {
// A value of a series: nothing where the series is left out this time.
struct Value {
    bool present = false;
    double v = 0;
    bool whole = false;  // a count: written as an integer
};
Value real(double v) { return {true, v, false}; }
Value count(double v) { return {true, v, true}; }
Value none() { return {}; }

using ControllerValue = Value (*)(const ControllerRound&, const ControllerHistory*);
using PortValue = Value (*)(const SyncRound&);

// One family a row: its name, type and help, and where its value comes from.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    ControllerValue of_controller;  // a series per controller, or
    PortValue of_port;              // one per port
};

// Each row fills exactly one of the two function pointers; format_sync_metrics looks at
// of_controller and otherwise calls of_port. The lambdas capture nothing, which is what lets them
// convert to plain pointers. Rows come out in this order, and help is written unescaped, so it
// must stay on one line.
const Family kFamilies[] = {
    {"clock_controller_up", "gauge", "1 when the controller answered in the last round, 0 when it did not.",
     [](const ControllerRound& c, const ControllerHistory*) { return count(c.up ? 1 : 0); }, nullptr},
    {"clock_controller_down_rounds", "gauge", "Rounds in a row in which the controller did not answer.",
     [](const ControllerRound& c, const ControllerHistory* h) { return count(h ? h->down_rounds : (c.up ? 0 : 1)); },
     nullptr},
    {"clock_controller_offset_seconds", "gauge",
     "The controller's clock minus the PC's at the end of the last round (after a set, where there was one).",
     [](const ControllerRound& c, const ControllerHistory*) { return c.measured ? real(c.offset_s) : none(); }, nullptr},
    {"clock_controller_offset_uncertainty_seconds", "gauge", "How well that offset is known, plus or minus.",
     [](const ControllerRound& c, const ControllerHistory*) { return c.measured ? real(c.uncertainty_s) : none(); },
     nullptr},
    {"clock_controller_offset_before_seconds", "gauge",
     "The controller's clock minus the PC's as the last round found it, before any set: how far it drifted.",
     [](const ControllerRound& c, const ControllerHistory*) { return c.measured_before ? real(c.before_s) : none(); },
     nullptr},
    {"clock_controller_offset_before_uncertainty_seconds", "gauge", "How well the offset before is known, plus or minus.",
     [](const ControllerRound& c, const ControllerHistory*) {
         return c.measured_before ? real(c.before_uncertainty_s) : none();
     },
     nullptr},
    {"clock_controller_last_set_timestamp_seconds", "gauge", "When the controller's clock was last set.",
     [](const ControllerRound&, const ControllerHistory* h) { return h && h->last_set_s > 0 ? real(h->last_set_s) : none(); },
     nullptr},
    {"clock_controller_sets_total", "counter", "How often the controller's clock was set.",
     [](const ControllerRound&, const ControllerHistory* h) { return count(h ? double(h->sets) : 0); }, nullptr},
    {"clock_controller_drift_ppm", "gauge",
     "How fast the controller's clock moves away from the PC's between rounds, in millionths.",
     [](const ControllerRound&, const ControllerHistory* h) {
         // Published as soon as there is a rate, without waiting for known(); the uncertainty and
         // span series below tell how far to rely on it.
         return h && h->drift.has_rate() ? real(h->drift.rate_ppm()) : none();
     },
     nullptr},
    {"clock_controller_drift_uncertainty_ppm", "gauge", "How well that rate is known, plus or minus.",
     [](const ControllerRound&, const ControllerHistory* h) {
         return h && h->drift.has_rate() ? real(h->drift.uncertainty_ppm()) : none();
     },
     nullptr},
    {"clock_controller_drift_span_seconds", "gauge",
     "How long the measurements behind that rate span; it counts as known from two minutes on.",
     [](const ControllerRound&, const ControllerHistory* h) {
         return h && h->drift.has_rate() ? real(h->drift.span_s()) : none();
     },
     nullptr},
    {"clock_sync_round_timestamp_seconds", "gauge", "When the last round began.", nullptr,
     [](const SyncRound& r) { return real(r.started_s); }},
    {"clock_sync_round_duration_seconds", "gauge", "How long the last round took.", nullptr,
     [](const SyncRound& r) { return real(r.duration_s); }},
    {"clock_sync_period_seconds", "gauge",
     "The time from the last round to the next, as the controllers' drift sets it; 0 when one round is run.", nullptr,
     [](const SyncRound& r) { return real(r.period_s); }},
    {"clock_sync_next_round_timestamp_seconds", "gauge", "When the next round is due.", nullptr,
     [](const SyncRound& r) { return r.next_round_s > 0 ? real(r.next_round_s) : none(); }},
    {"clock_sync_port_open", "gauge",
     "1 when the last round opened the port; 0 when it could not (held by another program, or gone).", nullptr,
     [](const SyncRound& r) { return count(r.port_open ? 1 : 0); }},
    {"clock_sync_max_offset_seconds", "gauge", "The offset beyond which a controller is set.", nullptr,
     [](const SyncRound& r) { return real(r.max_offset_s); }},
    {"clock_sync_pc_synchronised", "gauge", "1 when the kernel reports the PC's clock synchronised.", nullptr,
     [](const SyncRound& r) { return real(r.pc_synchronised ? 1 : 0); }},
    {"clock_sync_pc_error_seconds", "gauge", "The kernel's estimate of the PC clock's error.", nullptr,
     [](const SyncRound& r) { return real(r.pc_error_s); }},
};

// Counts bypass number(), whose %.3f from a million on would give 1000000.000 rather than 1000000.
std::string value_text(const Value& v) {
    if (!v.whole) return number(v.v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v.v);
    return buf;
}
}  // namespace

// Renders the round one family at a time, with the controllers in the inner loop, because the text
// format wants all samples of a family together. History supplies the values that outlast a round,
// and an address missing from it is passed as null.
std::string format_sync_metrics(const SyncRound& round, const std::vector<ControllerHistory>& history) {
    const std::string port = "port=\"" + label(round.port) + "\"";
    std::ostringstream out;
    for (const Family& f : kFamilies) {
        std::ostringstream series;
        auto add = [&](const std::string& labels, const Value& v) {
            if (v.present) series << f.name << "{" << labels << "} " << value_text(v) << "\n";
        };
        if (f.of_controller) {
            for (const ControllerRound& c : round.controllers)
                add(port + ",address=\"" + std::to_string(c.address) + "\"",
                    f.of_controller(c, find_history(history, c.address)));
        } else {
            add(port, f.of_port(round));
        }
        if (series.str().empty()) continue;  // no series: no family
        out << "# HELP " << f.name << " " << f.help << "\n# TYPE " << f.name << " " << f.type << "\n" << series.str();
    }
    return out.str();
}

// Reads back the lines that format_history wrote for one port. It skips a line whose nine leading
// fields do not parse, though read_state has already refused such a file when load_history calls
// this.
std::vector<ControllerHistory> parse_history(const std::string& text, const std::string& port) {
    std::vector<ControllerHistory> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // port <TAB> address sets last_set has_end end_offset end has_drift drift down_rounds
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.substr(0, tab) != port) continue;
        std::istringstream fields(line.substr(tab + 1));
        unsigned address = 0;
        int has_end = 0, has_rate = 0;
        double rate_ppm = 0;
        ControllerHistory h;
        if (!(fields >> address >> h.sets >> h.last_set_s >> has_end >> h.end_offset_s >> h.end_s >> has_rate >>
              rate_ppm >> h.down_rounds) ||
            address > 255)
            continue;
        h.address = std::uint8_t(address);
        h.has_end = has_end != 0;
        // Then the drift's stretches; a file from before drift was learnt
        // has none, and its one rate (of no known span) is not carried over.
        int has_start = 0, has_stretch = 0, has_earlier = 0;
        ClockDrift& d = h.drift;
        if (fields >> has_start >> d.start_at_s >> d.start_offset_s >> d.start_uncertainty_s >> has_stretch >>
            d.stretch_ppm >> d.stretch_uncertainty_ppm >> d.stretch_span_s >> has_earlier >> d.earlier_ppm >>
            d.earlier_uncertainty_ppm >> d.earlier_span_s) {
            // Each part keeps its flag only if its three numbers are finite, so a NaN or infinity
            // cannot enter later drift arithmetic.
            auto finite = [](std::initializer_list<double> v) {
                return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
            };
            d.has_start = has_start != 0 && finite({d.start_at_s, d.start_offset_s, d.start_uncertainty_s});
            d.has_stretch = has_stretch != 0 && finite({d.stretch_ppm, d.stretch_uncertainty_ppm, d.stretch_span_s});
            d.has_earlier = has_earlier != 0 && finite({d.earlier_ppm, d.earlier_uncertainty_ppm, d.earlier_span_s});
        } else {
            // A failed extraction may have filled some of d already, so the whole drift is reset.
            h.drift = ClockDrift{};
        }
        out.push_back(h);
    }
    return out;
}

// Writes a line per controller: nine fields, then the drift's twelve, 21 in all. Their order must
// match parse_history and their count state_lines_are_whole, or the next load misreads the file or
// moves it aside.
std::string format_history(const std::vector<ControllerHistory>& history, const std::string& port) {
    std::string out;
    for (const ControllerHistory& h : history) {
        const ClockDrift& d = h.drift;
        char line[512];
        // Starts with the tab because the port name is put in front afterwards, which keeps its
        // length out of the fixed buffer.
        std::snprintf(line, sizeof line,
                      "\t%u %llu %.6f %d %.9f %.6f %d %.6f %u %d %.6f %.9f %.9f %d %.6f %.6f %.6f %d %.6f %.6f %.6f\n",
                      unsigned(h.address), static_cast<unsigned long long>(h.sets), h.last_set_s, h.has_end ? 1 : 0,
                      h.end_offset_s, h.end_s, d.has_rate() ? 1 : 0, d.has_rate() ? d.rate_ppm() : 0.0,
                      unsigned(h.down_rounds), d.has_start ? 1 : 0, d.start_at_s, d.start_offset_s,
                      d.start_uncertainty_s, d.has_stretch ? 1 : 0, d.stretch_ppm, d.stretch_uncertainty_ppm,
                      d.stretch_span_s, d.has_earlier ? 1 : 0, d.earlier_ppm, d.earlier_uncertainty_ppm,
                      d.earlier_span_s);
        out += port + line;
    }
    return out;
}

namespace {
// The state file's text, or "" with the broken one moved aside (another
// port's history may be in it: kept aside, said, begun anew). False when it
// could not be moved.
bool read_state(const std::string& state_path, std::string& kept, RecordOutcome& outcome) {
    if (read_state_file(state_path, kept) && state_lines_are_whole(kept)) return true;
    const std::string aside = state_path + ".broken-" + file_stamp();
    // A failed rename stops the caller, so the file that could not be kept is not overwritten.
    if (std::rename(state_path.c_str(), aside.c_str()) != 0) {
        outcome.error = errno;
        outcome.failed_path = state_path;
        return false;
    }
    outcome.moved_aside = aside;
    kept.clear();
    return true;
}

// A port name with a line end or a tab cannot key a line of the state.
bool keyable(const std::string& port) { return port.find_first_of("\t\n") == std::string::npos; }
}  // namespace

// Returns an empty history both for a port with no lines and on failure; outcome.error tells them
// apart. The state is read before the port name is checked, so a broken file is moved aside
// whatever the name.
std::vector<ControllerHistory> load_history(const std::string& state_path, const std::string& port,
                                            RecordOutcome& outcome) {
    std::string kept;
    if (!read_state(state_path, kept, outcome) || !keyable(port)) return {};
    return parse_history(kept, port);
}

// Takes a history that already contains this round; it does not call update_history itself. A
// state failure returns before the metrics are touched, and moved_aside can be set even when the
// rest succeeds.
RecordOutcome record_sync_round(const std::string& metrics_path, const std::string& state_path, const SyncRound& round,
                                const std::vector<ControllerHistory>& history) {
    RecordOutcome outcome;
    std::string kept;
    if (!read_state(state_path, kept, outcome)) return outcome;
    // For a name that cannot key a line, the state stays as read_state left it and the metrics are
    // still written.
    if (keyable(round.port)) {
        // The lines of other ports stay as they were.
        std::string others;
        std::istringstream in(kept);
        std::string line;
        while (std::getline(in, line))
            if (line.substr(0, line.find('\t')) != round.port) others += line + "\n";
        if ((outcome.error = replace_atomically(state_path, others + format_history(history, round.port), 0644))) {
            outcome.failed_path = state_path;
            return outcome;
        }
    }
    if ((outcome.error = replace_atomically(metrics_path, format_sync_metrics(round, history), 0644)))
        outcome.failed_path = metrics_path;
    return outcome;
}

RecordOutcome record_sync_round(const std::string& metrics_path, const std::string& state_path,
                                const SyncRound& round) {
    RecordOutcome loaded;
    std::vector<ControllerHistory> history = load_history(state_path, round.port, loaded);
    // An empty history from a failed load must not be recorded as if it were the port's real one.
    if (loaded.error) return loaded;
    update_history(history, round);
    RecordOutcome outcome = record_sync_round(metrics_path, state_path, round, history);
    // The load has already renamed a broken file, so the second read does not report it; the name
    // is carried over for the caller.
    if (outcome.moved_aside.empty()) outcome.moved_aside = loaded.moved_aside;
    return outcome;
}
