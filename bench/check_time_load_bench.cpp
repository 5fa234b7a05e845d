// Whether check-time's stated uncertainty holds on a busy PC: clock-sim
// paces a 4800 baud line on a pseudo-terminal with its controller 1200 ms
// ahead, and clockctl check-time reads it again and again, first on an idle
// PC, then with busy loops on every core and more (a load of about 5 on two
// cores). The simulator stamps arrivals as an ordinary process, then from a
// real-time thread, which is the instrument: what changes between the two
// is the simulator's own lateness, not ours.
//
// usage: check_time_load_bench [RUNS [BUSY_LOOPS]]   (10 runs each, about 8 s a run; 2.5 loops a core)
#include "process.h"
#include "test_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr double kTruthMs = 1200;

// Busy loops at normal priority, ended by the destructor (or with the bench).
class Load {
public:
    explicit Load(int processes) {
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

void run(const char* what, int runs, int load, bool realtime) {
    TempDir dir;
    std::vector<std::string> args = {"--pty", dir.file("line"), "--wire-speed", "4800", "--clock-offset", "1200"};
    if (realtime) args.push_back("--realtime");
    SimProcess sim(args);
    Load busy(load);
    std::vector<double> errors, stated;
    int covered = 0;
    static const std::regex re(R"("offset_ms":(-?[0-9.]+),"uncertainty_ms":([0-9.]+))");
    for (int i = 0; i < runs; ++i) {
        const ProcessResult r = run_process({program("clockctl"), "--port", dir.file("line"), "--speed", "4800",
                                             "--traffic-log", "off", "--json", "check-time"},
                                            dir.path, 60000);
        std::smatch m;
        if (r.exit_code != 0 || !std::regex_search(r.out, m, re)) continue;
        const double error = std::stod(m[1]) - kTruthMs, u = std::stod(m[2]);
        errors.push_back(error);
        stated.push_back(u);
        if (std::fabs(error) <= u) ++covered;
    }
    std::sort(errors.begin(), errors.end());
    std::sort(stated.begin(), stated.end());
    if (errors.empty()) {
        std::printf("%-44s no reads\n", what);
        return;
    }
    std::printf("%-44s error min %+6.2f median %+6.2f max %+6.2f ms, stated ± %.2f..%.2f ms, covered %d/%zu\n", what,
                errors.front(), errors[errors.size() / 2], errors.back(), stated.front(), stated.back(), covered,
                errors.size());
}
}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int cores = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const int load = argc > 2 ? std::max(0, std::atoi(argv[2])) : cores * 5 / 2;  // about 5 on two cores
    std::printf("check-time against clock-sim (controller +1200 ms, 4800 baud, pty), %d runs each; load: %d busy "
                "loops on %d cores\n",
                runs, load, cores);
    run("idle PC, simulator ordinary", runs, 0, false);
    run("loaded PC, simulator ordinary", runs, load, false);
    run("loaded PC, simulator stamping at real time", runs, load, true);
    return 0;
}
