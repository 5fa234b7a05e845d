// clockctl sync and scan against clock-sim pacing a 4800 baud line on a
// pseudo-terminal, as the service and the technician run them: how long a
// round takes, where a controller 1.2 s off ends, and how long a whole bus
// scan takes.
#include "process.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr int kRounds = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits for the PC's wall clock to reach this fraction of a second: runs of
// one command are started at phases spread over the second, and the same
// phases for each command compared side by side.
void wait_for_phase(double fraction) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    long long to = static_cast<long long>(fraction * 1000000) - us % 1000000;
    if (to < 50000) to += 1000000;  // not at once: the simulator settles first
    std::this_thread::sleep_for(std::chrono::microseconds(to));
}

std::string field(const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex re("(^| )" + key + "=([^ ]*)");
    return std::regex_search(line, m, re) ? std::string(m[2]) : "?";
}

// The offset the simulator recorded with the newest clock it was given.
std::string recorded_after_set(const std::string& frames) {
    std::string last = "?";
    const std::regex re(R"( 60 11 60 .* offset_ms=(-?\d+))");
    for (const auto& line : lines_of(read_file(frames))) {
        std::smatch m;
        if (std::regex_search(line, m, re)) last = m[1];
    }
    return last;
}
}  // namespace

int main() {
    TempDir dir;
    const std::string line = dir.file("line"), frames = dir.file("frames.txt");
    const std::vector<std::string> ctl = {program("clockctl"), "--port", line, "--speed", "4800", "--traffic-log", "off"};
    auto clockctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ctl.begin(), ctl.end());
        return run_process(args, dir.path, 120000);
    };

    std::printf("clockctl sync (threshold 10 ms, 6 refinements) against clock-sim at 4800 baud, %d rounds each:\n",
                kRounds);
    for (int i = 0; i < kRounds; ++i) {
        SimProcess sim({"--pty", line, "--wire-speed", "4800", "--clock-offset", "1200", "--frames", frames});
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = clockctl({"sync", "--ignore-pc-sync"});
        const double off_round = seconds_since(start);
        const std::string off_line = r.out;
        start = std::chrono::steady_clock::now();
        r = clockctl({"sync", "--ignore-pc-sync"});
        const double in_sync_round = seconds_since(start);
        std::printf("  1.2 s off: %s in %.1f s, before %s ms, after %s ± %s ms (simulator: %s ms); "
                    "next round: %s in %.1f s\n",
                    field(off_line, "status").c_str(), off_round, field(off_line, "offset_ms").c_str(),
                    field(off_line, "after_ms").c_str(), field(off_line, "after_uncertainty_ms").c_str(),
                    recorded_after_set(frames).c_str(), field(r.out, "status").c_str(), in_sync_round);
    }

    // A round over 1, 4 and 8 controllers of one line, all in step with the
    // PC, and 8 that each need a set, at 4800 and 115200 baud, beside the
    // round of one. A round waits for the controllers' change of second, so
    // its time depends on the phase it starts at: each is run kLineRuns
    // times, at phases spread over the second, and the median given.
    constexpr int kLineRuns = 3;
    for (const char* speed : {"4800", "115200"}) {
        std::printf("sync rounds at %s baud (controllers 17..24 on one line), median of %d:\n", speed, kLineRuns);
        double one = 0;
        for (const char* offset : {"0", "1200"}) {
            for (const char* addresses : {"17", "17,18,19,20", "17,18,19,20,21,22,23,24"}) {
                if (std::string(offset) == "1200" && std::string(addresses) == "17,18,19,20") continue;
                std::vector<double> took;
                std::size_t reported = 0;
                int exit_code = 0;
                for (int run = 0; run < kLineRuns; ++run) {
                    // A fresh line each time: the controllers off again.
                    SimProcess bus({"--pty", line, "--wire-speed", speed, "--clock-offset", offset, "--address",
                                    "17,18,19,20,21,22,23,24"});
                    // Each run starts at another phase of the second.
                    wait_for_phase(double(run) / kLineRuns);
                    const auto start = std::chrono::steady_clock::now();
                    const ProcessResult r = run_process({program("clockctl"), "--port", line, "--speed", speed,
                                                         "--traffic-log", "off", "--address", addresses, "sync",
                                                         "--ignore-pc-sync"},
                                                        dir.path, 300000);
                    took.push_back(seconds_since(start));
                    reported = lines_of(r.out).size();
                    exit_code = std::max(exit_code, r.exit_code);
                }
                std::sort(took.begin(), took.end());
                const double median = took[took.size() / 2];
                // Against one controller in the same state.
                if (std::string(addresses) == "17") one = median;
                const double base = one;
                std::printf("  %s, %zu controller(s): %5.1f s (%.1f..%.1f), %.1f x one (exit %d)\n",
                            std::string(offset) == "0" ? "in step" : "1.2 s off", reported, median, took.front(),
                            took.back(), median / base, exit_code);
            }
        }
    }

    // A line that is not ideal, side by side: two live controllers with and
    // without a silent third, and check-time of one and of eight, at both
    // speeds, medians of kLineRuns at phases spread over the second.
    auto timed_runs = [&](const std::string& speed, const std::string& addresses, std::vector<std::string> command,
                          int runs) {
        std::vector<double> took;
        for (int run = 0; run < runs; ++run) {
            SimProcess bus({"--pty", line, "--wire-speed", speed, "--address", "17,18,19,20,21,22,23,24"});
            wait_for_phase(double(run) / runs);
            std::vector<std::string> args = {program("clockctl"), "--port", line, "--speed", speed, "--traffic-log",
                                             "off", "--address", addresses};
            args.insert(args.end(), command.begin(), command.end());
            const auto start = std::chrono::steady_clock::now();
            run_process(args, dir.path, 300000);
            took.push_back(seconds_since(start));
        }
        return took;  // in the order of the phases
    };
    auto median = [](std::vector<double> took) {
        std::sort(took.begin(), took.end());
        return took[took.size() / 2];
    };
    for (const char* speed : {"115200", "4800"}) {
        const std::vector<std::string> sync = {"sync", "--ignore-pc-sync"};
        // The silent one's cost depends on the phase the round starts at:
        // more runs, at the same phases with and without it.
        constexpr int kSilentRuns = 6;
        const std::vector<double> live_runs = timed_runs(speed, "17,18", sync, kSilentRuns);
        const std::vector<double> silent_runs = timed_runs(speed, "17,18,40", sync, kSilentRuns);
        const double live = median(live_runs), with_silent = median(silent_runs);
        std::printf("sync at %s baud, median of %d: 17,18 %.2f s; with a silent 40 %.2f s (+%.2f s); by phase:",
                    speed, kSilentRuns, live, with_silent, with_silent - live);
        for (int k = 0; k < kSilentRuns; ++k) std::printf(" %+.2f", silent_runs[k] - live_runs[k]);
        std::printf("\n");
        const std::vector<std::string> check = {"check-time"};
        const double one = median(timed_runs(speed, "17", check, kLineRuns));
        const double eight = median(timed_runs(speed, "17,18,19,20,21,22,23,24", check, kLineRuns));
        std::printf("check-time at %s baud, median of %d: one %.2f s, eight %.2f s (%.1f x one)\n", speed, kLineRuns,
                    one, eight, eight / one);
    }

    // The scan's floor: each address's 4-byte request and 4-byte reply on
    // the wire, and 3 ms of turnaround. The controllers answer 10 ms late,
    // the slowest the scan is meant to find without --timeout.
    const double floor_s = 240 * (8 * 10 / 4.8 + 3) / 1000;
    SimProcess bus({"--pty", line, "--wire-speed", "4800", "--address", "17,40,200", "--delay", "10"});
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = clockctl({"scan"});
    const double scan_s = seconds_since(start);
    std::printf("clockctl scan 0..239 at 4800 baud: %zu of 3 controllers (answering 10 ms late) in %.1f s, "
                "%.2f x its floor of %.1f s\n",
                lines_of(r.out).size(), scan_s, scan_s / floor_s, floor_s);
    return 0;
}
