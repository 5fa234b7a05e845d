// When the first frame of clock-setup is painted, beside a bare Qt window
// started the same way: each program is started again and again, in turn,
// and the time from its start to its first painted frame is taken (the
// programs say it on standard error when CLOCK_STAMP_FIRST_PAINT is set).
// clock-setup starts in a folder whose com.ini names a simulated controller
// on a pseudo-terminal, as a technician's PC does. The platform is the
// environment's (QT_QPA_PLATFORM; offscreen when unset).
// usage: first_paint_bench [RUNS [CLOCK_SETUP...]]  (other builds' clock-setup
// to compare beside this one's)
#include "process.h"
#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <vector>

namespace {
// Milliseconds from the start of the program to its "first-paint" line, or
// -1 when it did not come within 10 s.
double first_paint_ms(const std::vector<std::string>& argv, const std::string& cwd) {
    int err[2];
    if (pipe(err) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, cwd, {"CLOCK_STAMP_FIRST_PAINT=1"}, -1, err[1]);
    close(err[1]);
    std::string seen;
    double ms = -1;
    while (ms < 0) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[256];
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
        if (seen.find("first-paint\n") != std::string::npos)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(err[0]);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    // This build's clock-setup, then any other builds' to compare, each
    // started in turn with the bare window so that all see the same machine.
    std::vector<std::string> setups = {program("clock-setup")};
    for (int i = 2; i < argc; ++i) setups.push_back(argv[i]);
    setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "4800"});
    write_file(dir.file("com.ini"), dir.file("line") + " 0   4800 0 0 0 8 N 1\r\n");
    std::vector<double> bare;
    std::vector<std::vector<double>> setup(setups.size());
    for (int i = 0; i < runs; ++i) {
        bare.push_back(first_paint_ms({program("bench/bare_window")}, dir.path));
        for (std::size_t k = 0; k < setups.size(); ++k) setup[k].push_back(first_paint_ms({setups[k]}, dir.path));
    }
    const double b = median(bare);
    std::printf("first frame, median of %d starts each (%s):\n", runs, std::getenv("QT_QPA_PLATFORM"));
    std::printf("  bare Qt window   %6.1f ms\n", b);
    for (std::size_t k = 0; k < setups.size(); ++k) {
        const double s = median(setup[k]);
        std::printf("  %-16s %6.1f ms   %.2f x the bare window\n", k == 0 ? "clock-setup" : setups[k].c_str(), s, s / b);
    }
    return 0;
}
