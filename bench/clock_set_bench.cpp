// How close to the PC's clock a set leaves the controller, by the plain
// method (time taken once, 500 ms quiet, whole seconds) and the aligned one,
// over a pseudo-terminal and over TCP against clock-sim pacing a 4800 baud
// line; what check-time measures against what the simulator recorded; and
// the time of one exchange next to the time its bytes need on the line.
#include "clock_alignment.h"
#include "clock_commands.h"
#include "process.h"
#include "test_support.h"
#include "traffic_log.h"
#include "utrk_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace {
constexpr int kSets = 20;
constexpr int kExchanges = 100;
constexpr int kUsbSets = 10;
constexpr int kUsbChecks = 4;

struct Stats {
    double min = 0, median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v.front(), v[v.size() / 2], v.back()};
}

// The offset the simulator recorded after the latest clock it was given, and
// the one in force at its latest clock read.
bool last_offset(const std::string& frames_path, const char* code, double& offset) {
    const std::regex re(std::string(" 60 ") + "[0-9A-F]{2} " + code + R"( .* offset_ms=(-?\d+))");
    bool found = false;
    for (const auto& line : lines_of(read_file(frames_path))) {
        std::smatch m;
        if (std::regex_search(line, m, re)) {
            offset = std::stod(m[1]);
            found = true;
        }
    }
    return found;
}

struct Link {
    std::unique_ptr<SimProcess> sim;
    PortNumber port = 0;
    std::string frames;
};

Link open_link(const std::string& kind, const std::string& dir, bool paced) {
    Link l;
    l.frames = dir + "/frames-" + kind + (paced ? "-paced" : "") + ".txt";
    std::vector<std::string> args = {"--frames", l.frames};
    if (paced) args.insert(args.end(), {"--wire-speed", "4800"});
    std::string name;
    if (kind == "pty") {
        const std::string path = dir + "/line-" + std::to_string(paced);
        args.insert(args.begin(), {"--pty", path});
        l.sim = std::make_unique<SimProcess>(args);
        name = path;
    } else {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        l.sim = std::make_unique<SimProcess>(args);
        name = "TCPC_127.0.0.1:" + std::to_string(l.sim->listen_port());
    }
    if (port_open(&l.port, name.c_str()) != PortOk) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
        std::exit(1);
    }
    port_set_params(l.port, 4800, 8, 'N', 1);
    for (int i = 0; i < 300 && !port_link_up(l.port); ++i) {
        port_avail(l.port);
        port_wait(l.port, 10);
    }
    return l;
}

void close_link(Link& l) {
    port_close(l.port);
    l.sim.reset();
}

void run_sets(const std::string& kind, const std::string& dir) {
    Link l = open_link(kind, dir, true);
    RunningTable dev(l.port);
    dev.address = 17;
    const LineTiming timing = line_timing(l.port, 4800, 8, 'N', 1);
    std::vector<double> plain, aligned;
    std::mt19937 rng(7);
    for (int i = 0; i < kSets; ++i) {
        double off = 0;
        // The operator presses the button at any moment of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
        if (dev.WriteClock(clock_time_now()) == Ok && last_offset(l.frames, "60", off)) plain.push_back(off);
        if (WriteClockAligned(dev, timing) == Ok && last_offset(l.frames, "60", off)) aligned.push_back(off);
    }
    const ClockOffset measured = MeasureClockOffset(dev, timing, 6);
    double recorded = 0;
    last_offset(l.frames, "61", recorded);
    const Stats p = stats(plain), a = stats(aligned);
    std::printf("%-4s  controller minus PC after a set, ms (%zu/%zu sets):\n", kind.c_str(), plain.size(),
                aligned.size());
    std::printf("        plain:   min %8.1f  median %8.1f  max %8.1f\n", p.min, p.median, p.max);
    std::printf("        aligned: min %8.1f  median %8.1f  max %8.1f\n", a.min, a.median, a.max);
    std::printf("      check-time: %+.1f ms ± %.1f ms (%d reads); the simulator recorded %+.0f ms\n",
                measured.offset_ms, measured.uncertainty_ms, measured.reads, recorded);
    close_link(l);
}

void run_exchanges(const std::string& kind, const std::string& dir, bool paced) {
    Link l = open_link(kind, dir, paced);
    RunningTable dev(l.port);
    dev.address = 17;
    std::vector<double> times;
    for (int i = 0; i < kExchanges; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const DeviceResult r = dev.SetSound(true);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (r == Ok) times.push_back(ms);
    }
    const double wire = paced ? 5 * 10 * 1000.0 / 4800 : 0.0;
    const Stats s = stats(times);
    std::printf("%-4s  one exchange (4 + 1 bytes), %s: median %6.2f ms, line time %6.2f ms, overhead %5.2f ms"
                " (min %.2f, max %.2f)\n",
                kind.c_str(), paced ? "line at 4800 baud" : "answer at once   ", s.median, wire, s.median - wire,
                s.min - wire, s.max - wire);
    close_link(l);
}
// Through the simulated converter: clockctl as the user runs it, the
// converter pacing its line at `baud` to its built-in controller, whose
// record of each frame (in the converter's log) is the truth.
void run_usb(const std::string& dir, int baud) {
    const std::string frames = dir + "/usb-" + std::to_string(baud) + ".log";
    const std::vector<std::string> env = {
        "LD_LIBRARY_PATH=" + build_dir() + "/sim/usb", "CLOCK_SIM_USB_LOG=" + frames,
        "CLOCK_SIM_USB=serial=705,crystal=14745600,line=" + std::to_string(baud) + "-8N1"};
    const std::vector<std::string> ctl = {program("clockctl"), "--port",        "U_705",
                                          "--speed",           std::to_string(baud), "--traffic-log", "off"};
    auto clockctl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = ctl;
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, dir, 60000, env);
    };
    std::vector<double> sets, errors, stated;
    std::mt19937 rng(11);
    int covered = 0;
    for (int i = 0; i < kUsbSets; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));  // any phase of the service cycle
        double off = 0;
        if (clockctl({"set-time"}).exit_code == 0 && last_offset(frames, "60", off)) sets.push_back(off);
    }
    for (int i = 0; i < kUsbChecks; ++i) {
        const ProcessResult r = clockctl({"--json", "check-time"});
        double truth = 0;
        std::smatch m;
        static const std::regex re(R"("offset_ms":(-?[0-9.]+),"uncertainty_ms":([0-9.]+))");
        if (r.exit_code != 0 || !std::regex_search(r.out, m, re) || !last_offset(frames, "61", truth)) continue;
        const double error = std::stod(m[1]) - truth;
        errors.push_back(error);
        stated.push_back(std::stod(m[2]));
        // The simulator keeps whole milliseconds: its truth is within 1 ms.
        if (std::abs(error) <= std::stod(m[2]) + 1.0) ++covered;
    }
    const Stats a = stats(sets), e = stats(errors), u = stats(stated);
    std::printf("usb   %6d baud: aligned set (%zu): min %5.1f  median %5.1f  max %5.1f ms; check-time error (%zu): "
                "min %+5.1f  median %+5.1f  max %+5.1f ms, stated ± %.1f..%.1f ms, covered %d/%zu\n",
                baud, sets.size(), a.min, a.median, a.max, errors.size(), e.min, e.median, e.max, u.min, u.max, covered,
                errors.size());
}
}  // namespace

int main(int argc, char** argv) {
    TempDir dir;
    port_system_init();
    log_port_mask = 0;  // the log's writes are not what is measured
    const bool usb_only = argc > 1 && std::string(argv[1]) == "usb";  // the converter path alone
    if (!usb_only) {
        std::printf("Setting the clock, %d times each way, clock-sim pacing a 4800 baud line (8N1):\n", kSets);
        run_sets("pty", dir.path);
        run_sets("tcp", dir.path);
        std::printf("\nExchange time against clock-sim:\n");
        for (bool paced : {false, true}) {
            run_exchanges("pty", dir.path, paced);
            run_exchanges("tcp", dir.path, paced);
        }
    }
    std::printf("\nThrough the simulated USB converter (its UART pacing the line to the built-in controller), %d sets "
                "and %d check-time runs each:\n", kUsbSets, kUsbChecks);
    for (int baud : {4800, 19200, 115200}) run_usb(dir.path, baud);
    return 0;
}
