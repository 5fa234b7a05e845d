#include "sync_metrics.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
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

std::string number(double v) {
    char buf[48];
    // Moments to the millisecond; offsets and the like to nine digits.
    std::snprintf(buf, sizeof buf, std::fabs(v) >= 1e6 ? "%.3f" : "%.9g", v);
    return buf;
}

struct Family {
    const char* name;
    const char* type;
    const char* help;
};

ControllerHistory& history_of(std::vector<ControllerHistory>& history, std::uint8_t address) {
    for (ControllerHistory& h : history)
        if (h.address == address) return h;
    history.push_back(ControllerHistory{});
    history.back().address = address;
    return history.back();
}

const ControllerHistory* find_history(const std::vector<ControllerHistory>& history, std::uint8_t address) {
    for (const ControllerHistory& h : history)
        if (h.address == address) return &h;
    return nullptr;
}

std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 1024 * 1024) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    }
    ::close(fd);
    return text;
}
}  // namespace

void update_history(std::vector<ControllerHistory>& history, const SyncRound& round) {
    const double now = round.started_s + round.duration_s;
    for (const ControllerRound& c : round.controllers) {
        if (c.carried) continue;
        ControllerHistory& h = history_of(history, c.address);
        // The drift: how far the clock moved on its own since the end of
        // the last round, per second, in millionths.
        if (c.measured_before && h.has_end && round.started_s - h.end_s >= 1) {
            h.drift_ppm = (c.before_s - h.end_offset_s) / (round.started_s - h.end_s) * 1e6;
            h.has_drift = true;
        }
        h.down_rounds = c.up ? 0 : h.down_rounds + 1;
        if (c.set) {
            ++h.sets;
            h.last_set_s = now;
        }
        if (c.measured) {
            h.has_end = true;
            h.end_offset_s = c.offset_s;
            h.end_s = now;
        }
    }
}

std::string format_sync_metrics(const SyncRound& round, const std::vector<ControllerHistory>& history) {
    static const Family kFamilies[] = {
        {"clock_controller_up", "gauge", "1 when the controller answered in the last round, 0 when it did not."},
        {"clock_controller_down_rounds", "gauge", "Rounds in a row in which the controller did not answer."},
        {"clock_controller_offset_seconds", "gauge",
         "The controller's clock minus the PC's at the end of the last round (after a set, where there was one)."},
        {"clock_controller_offset_uncertainty_seconds", "gauge", "How well that offset is known, plus or minus."},
        {"clock_controller_last_set_timestamp_seconds", "gauge", "When the controller's clock was last set."},
        {"clock_controller_sets_total", "counter", "How often the controller's clock was set."},
        {"clock_controller_drift_ppm", "gauge",
         "How fast the controller's clock moves away from the PC's between rounds, in millionths."},
        {"clock_sync_round_timestamp_seconds", "gauge", "When the last round began."},
        {"clock_sync_round_duration_seconds", "gauge", "How long the last round took."},
        {"clock_sync_period_seconds", "gauge", "The time between rounds; 0 when one round is run."},
        {"clock_sync_max_offset_seconds", "gauge", "The offset beyond which a controller is set."},
        {"clock_sync_pc_synchronised", "gauge", "1 when the kernel reports the PC's clock synchronised."},
        {"clock_sync_pc_error_seconds", "gauge", "The kernel's estimate of the PC clock's error."},
    };
    const std::string port = "port=\"" + label(round.port) + "\"";
    std::ostringstream out;
    for (const Family& f : kFamilies) {
        const std::string name = f.name;
        std::ostringstream series;
        if (name.rfind("clock_controller_", 0) == 0) {
            for (const ControllerRound& c : round.controllers) {
                const std::string labels = "{" + port + ",address=\"" + std::to_string(c.address) + "\"} ";
                const ControllerHistory* h = find_history(history, c.address);
                if (name == "clock_controller_up") series << name << labels << (c.up ? 1 : 0) << "\n";
                if (name == "clock_controller_down_rounds")
                    series << name << labels << (h ? h->down_rounds : (c.up ? 0 : 1)) << "\n";
                if (name == "clock_controller_offset_seconds" && c.measured)
                    series << name << labels << number(c.offset_s) << "\n";
                if (name == "clock_controller_offset_uncertainty_seconds" && c.measured)
                    series << name << labels << number(c.uncertainty_s) << "\n";
                if (name == "clock_controller_last_set_timestamp_seconds" && h && h->last_set_s > 0)
                    series << name << labels << number(h->last_set_s) << "\n";
                if (name == "clock_controller_sets_total")
                    series << name << labels << (h ? h->sets : 0) << "\n";
                if (name == "clock_controller_drift_ppm" && h && h->has_drift)
                    series << name << labels << number(h->drift_ppm) << "\n";
            }
        } else {
            const std::string labels = "{" + port + "} ";
            double v = 0;
            if (name == "clock_sync_round_timestamp_seconds") v = round.started_s;
            if (name == "clock_sync_round_duration_seconds") v = round.duration_s;
            if (name == "clock_sync_period_seconds") v = round.period_s;
            if (name == "clock_sync_max_offset_seconds") v = round.max_offset_s;
            if (name == "clock_sync_pc_synchronised") v = round.pc_synchronised ? 1 : 0;
            if (name == "clock_sync_pc_error_seconds") v = round.pc_error_s;
            series << name << labels << number(v) << "\n";
        }
        if (series.str().empty()) continue;  // no series: no family
        out << "# HELP " << name << " " << f.help << "\n# TYPE " << name << " " << f.type << "\n" << series.str();
    }
    return out.str();
}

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
        int has_end = 0, has_drift = 0;
        ControllerHistory h;
        if (!(fields >> address >> h.sets >> h.last_set_s >> has_end >> h.end_offset_s >> h.end_s >> has_drift >>
              h.drift_ppm >> h.down_rounds) ||
            address > 255)
            continue;
        h.address = std::uint8_t(address);
        h.has_end = has_end != 0;
        h.has_drift = has_drift != 0 && std::isfinite(h.drift_ppm);
        out.push_back(h);
    }
    return out;
}

std::string format_history(const std::vector<ControllerHistory>& history, const std::string& port) {
    std::string out;
    for (const ControllerHistory& h : history) {
        char line[256];
        std::snprintf(line, sizeof line, "\t%u %llu %.6f %d %.9f %.6f %d %.6f %u\n", unsigned(h.address),
                      static_cast<unsigned long long>(h.sets), h.last_set_s, h.has_end ? 1 : 0, h.end_offset_s,
                      h.end_s, h.has_drift ? 1 : 0, h.drift_ppm, unsigned(h.down_rounds));
        out += port + line;
    }
    return out;
}

int record_sync_round(const std::string& metrics_path, const std::string& state_path, const SyncRound& round) {
    // A port name with a line end or a tab cannot key a line of the state.
    const bool keyable = round.port.find_first_of("\t\n") == std::string::npos;
    const std::string kept = read_small_file(state_path);
    std::vector<ControllerHistory> history = keyable ? parse_history(kept, round.port) : std::vector<ControllerHistory>{};
    update_history(history, round);
    if (keyable) {
        // The lines of other ports stay as they were.
        std::string others;
        std::istringstream in(kept);
        std::string line;
        while (std::getline(in, line))
            if (line.substr(0, line.find('\t')) != round.port) others += line + "\n";
        if (const int err = replace_atomically(state_path, others + format_history(history, round.port), 0644))
            return err;
    }
    return replace_atomically(metrics_path, format_sync_metrics(round, history), 0644);
}
