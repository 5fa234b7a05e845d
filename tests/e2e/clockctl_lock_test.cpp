// A clockctl that dies in the middle of a command, killed or on a closed
// pipe, leaves the port free for the next program, also for a normal user.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {
ProcessResult ctl(const TempDir& dir, const std::string& line, std::vector<std::string> args) {
    args.insert(args.begin(), {program("clockctl"), "--port", line, "--speed", "4800"});
    return run_process(args, dir.path);
}
}  // namespace

TEST(ClockctlPort, KilledMidCommandLeavesThePortFree) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "4800", "--frames", dir.file("frames.txt")});
    const pid_t pid = spawn({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "eeprom"}, dir.path,
                            {}, -1, -1);
    ASSERT_GT(pid, 0);
    // Killed once it is talking to the controller.
    ASSERT_TRUE(eventually([&] { return !read_file(dir.file("frames.txt")).empty(); }));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The controller may still be answering the dead program: the line is
    // let go quiet first, so that only the lock is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessResult r = ctl(dir, dir.file("line"), {"read-time"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(ClockctlPort, ClosedPipeEndsQuietlyAndFreesThePort) {
    TempDir dir;
    // Replies 50 ms apart: the dump is still running when head has gone,
    // however late a busy PC lets head run.
    SimProcess sim({"--pty", dir.file("line"), "--delay", "50"});
    const std::string command = "'" + program("clockctl") + "' --port '" + dir.file("line") +
                                "' --speed 4800 eeprom | head -2; echo \"status ${PIPESTATUS[0]}\" >&2";
    const ProcessResult r = run_process({"/bin/bash", "-c", command}, dir.path);
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.err, "status 1\n") << "no word on a closed pipe, and no death by SIGPIPE";
    const ProcessResult next = ctl(dir, dir.file("line"), {"read-time"});
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
}

// While one program holds the port, the next is told so, and by whom.
TEST(ClockctlPort, BusyPortSaysWhoHoldsIt) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--delay", "3000", "--frames", dir.file("frames.txt")});
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "read-time"},
                            dir.path, {}, quiet, quiet);
    close(quiet);
    ASSERT_GT(pid, 0);
    // It holds the port once its request has reached the controller.
    ASSERT_TRUE(eventually([&] { return !read_file(dir.file("frames.txt")).empty(); }));
    const ProcessResult r = ctl(dir, dir.file("line"), {"read-time"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("Порт занят (его держит процесс clockctl, pid " + std::to_string(pid) + ")"),
              std::string::npos)
        << r.err;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The replies carry no request id: a reply to a program killed mid-exchange
// that comes late must not be read as the next program's answer. Killed at
// moments spread over its exchanges, with a controller that answers late,
// the next command reads the mask the controller holds, every time.
TEST(ClockctlPort, AKilledCommandsLateReplyIsNotTheNextOnesAnswer) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--delay", "60"});
    ASSERT_EQ(ctl(dir, dir.file("line"), {"channels", "write", "0xA5"}).exit_code, 0);
    int wrong = 0;
    for (int k = 0; k < 12; ++k) {
        const pid_t pid = spawn({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "eeprom"},
                                dir.path, {}, -1, -1);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * k));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const ProcessResult r = ctl(dir, dir.file("line"), {"channels", "read"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        if (lines_of(r.out).back() != "0xA5 1,3,6,8") {
            ++wrong;
            ADD_FAILURE() << "killed after " << 40 + 37 * k << " ms, then read " << r.out;
        }
    }
    EXPECT_EQ(wrong, 0);
}
