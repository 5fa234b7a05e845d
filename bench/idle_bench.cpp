// What the programs cost while nothing happens: the window open on a port
// (offscreen) against clock-sim, clock-sim alone and a bare Qt window, idle
// side by side; the CPU share of each, per thread, from /proc. Then the CPU
// time of one `clockctl eeprom` against a 4800 baud simulated line.
//   idle_bench [SECONDS]   (20 by default)
#include "process.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {
// Time on the CPU of each thread of a process, in nanoseconds, by
// "tid name" (schedstat counts to the nanosecond, stat only in ticks).
std::map<std::string, double> thread_times(pid_t pid) {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        double ns = 0;
        std::ifstream(task + "/schedstat") >> ns;
        out[std::string(e->d_name) + " " + name] = ns;
    }
    closedir(d);
    return out;
}

pid_t start(const std::vector<std::string>& argv, const std::string& cwd) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn(argv, cwd, {"QT_QPA_PLATFORM=offscreen"}, null_fd, null_fd);
    close(null_fd);
    return pid;
}

void report(const char* what, pid_t pid, const std::map<std::string, double>& before, double seconds) {
    const double tick = 1e9;
    const auto after = thread_times(pid);
    double total = 0;
    std::string lines;
    for (const auto& [thread, t] : after) {
        const auto b = before.find(thread);
        const double used = t - (b == before.end() ? 0 : b->second);
        total += used;
        char line[160];
        std::snprintf(line, sizeof line, "    thread %-28s %7.4f %%\n", thread.c_str(), 100.0 * used / tick / seconds);
        lines += line;
    }
    std::printf("  %-34s %7.4f %% of a core\n%s", what, 100.0 * total / tick / seconds, lines.c_str());
}
}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    TempDir dir;
    SimProcess window_sim({"--pty", dir.file("line")});
    write_file(dir.file("com.ini"), dir.file("line") + " 0   4800 0 1 0 8 N 1\r\n");
    SimProcess lone_sim({"--pty", dir.file("line2")});

    const pid_t window = start({program("clock-setup")}, dir.path);
    const pid_t bare = start({build_dir() + "/bench/bare_window"}, dir.path);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up work

    const auto w0 = thread_times(window), b0 = thread_times(bare), s0 = thread_times(lone_sim.pid());
    std::printf("Idle for %d s:\n", seconds);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    report("clock-setup, open on a port", window, w0, seconds);
    report("bare Qt window", bare, b0, seconds);
    report("clock-sim alone", lone_sim.pid(), s0, seconds);
    kill(window, SIGTERM);
    kill(bare, SIGTERM);
    waitpid(window, nullptr, 0);
    waitpid(bare, nullptr, 0);

    // One EEPROM read: 32 exchanges on a paced line, run 9 times (the
    // median and the least, since other load only ever adds), next to what
    // merely starting clockctl costs.
    SimProcess paced({"--pty", dir.file("paced"), "--wire-speed", "4800"});
    auto cpu_ms = [&](const std::vector<std::string>& args) {
        std::vector<double> runs;
        long switches = 0;
        for (int i = 0; i < 9; ++i) {
            rusage before{}, after{};
            getrusage(RUSAGE_CHILDREN, &before);
            run_process(args, dir.path);
            getrusage(RUSAGE_CHILDREN, &after);
            auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
            runs.push_back(ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime));
            switches += after.ru_nvcsw - before.ru_nvcsw;
        }
        std::sort(runs.begin(), runs.end());
        return std::tuple{runs[runs.size() / 2], runs.front(), switches / 9};
    };
    const auto eeprom = cpu_ms({program("clockctl"), "--port", dir.file("paced"), "--speed", "4800", "eeprom"});
    const auto start_only = cpu_ms({program("clockctl"), "--help"});
    // The kernel's CPU accounting is coarse on some machines: the wake-ups
    // (voluntary context switches) are the steadier figure.
    std::printf("clockctl eeprom at 4800 baud: CPU %.1f ms median, %.1f ms least, %ld wake-ups\n",
                std::get<0>(eeprom), std::get<1>(eeprom), std::get<2>(eeprom));
    std::printf("clockctl --help:              CPU %.1f ms median, %.1f ms least, %ld wake-ups\n",
                std::get<0>(start_only), std::get<1>(start_only), std::get<2>(start_only));
    return 0;
}
