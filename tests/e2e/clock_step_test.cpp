// Steps of the PC's clock through the kernel's own path: as root, the clock
// is set to the time it already has, again and again, while a command runs.
// Each setting fires the cancel-on-set of the commands' timerfd exactly as a
// time daemon's step does, and moves the clock by microseconds at most. The
// test runs alone (RUN_SERIAL): every other program watching for steps
// would see them too.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// Sets CLOCK_REALTIME to itself every 40 ms while it lives.
class RealSteps {
public:
    RealSteps() : thread_([this] {
          while (!stop_.load()) {
              timespec now{};
              clock_gettime(CLOCK_REALTIME, &now);
              clock_settime(CLOCK_REALTIME, &now);
              std::this_thread::sleep_for(std::chrono::milliseconds(40));
          }
      }) {}
    ~RealSteps() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
}  // namespace

TEST(RealClockSteps, SetTimeAndCheckTimeSeeThem) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may set the clock";
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "4800", "--frames", dir.file("frames.txt")});
    ProcessResult set, check;
    {
        RealSteps steps;
        set = run_process({program("clockctl"), "--port", dir.file("line"), "set-time"}, dir.path);
        check = run_process({program("clockctl"), "--port", dir.file("line"), "check-time"}, dir.path);
    }
    // A clock stepped all the time: each built its frame or began its
    // reads again, then gave up rather than report what the steps made
    // worthless.
    EXPECT_EQ(set.exit_code, 1) << set.out << set.err;
    EXPECT_NE((set.out + set.err).find("Часы ПК переводятся раз за разом"), std::string::npos) << set.out << set.err;
    EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("Часы ПК переводятся раз за разом"), std::string::npos)
        << check.out << check.err;
    // And with the clock left alone, both work.
    EXPECT_EQ(run_process({program("clockctl"), "--port", dir.file("line"), "set-time"}, dir.path).exit_code, 0);
}
