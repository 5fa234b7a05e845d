// The command worker without widgets (QtCore only, so that it also runs
// under ThreadSanitizer): commands run one at a time off the caller's
// thread, their lines arrive in order on the caller's thread before the
// command is over, and the worker's end stops a long command early.
#include "clock_commands.h"
#include "command_worker.h"
#include "process.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

#include <gtest/gtest.h>

#include <chrono>

namespace {
// QCoreApplication keeps references to argc and argv, so both have static storage and outlive each
// test's app.
int argc = 1;
char name[] = "worker_test";
char* argv[] = {name, nullptr};

// Returns as soon as cond holds, or false after ms milliseconds. What was posted to this thread
// gets its turn only inside processEvents, so sleeping here instead would leave cond unmet.
bool spin_until(const std::function<bool()>& cond, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class Worker : public ::testing::Test {
protected:
    // Members go in reverse order of declaration: the device first, then the simulator behind the
    // line, its folder, and the application last.
    QCoreApplication app{argc, argv};
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    PortNumber port = 0;
    std::unique_ptr<RunningTable> device;

    void start(std::vector<std::string> faults = {}) {
        std::vector<std::string> args = {"--pty", dir.file("line")};
        args.insert(args.end(), faults.begin(), faults.end());
        sim = std::make_unique<SimProcess>(args);
        port_system_init();
        ASSERT_EQ(port_open(&port, dir.file("line").c_str()), PortOk);
        port_set_params(port, 4800, 8, 'N', 1);
        device = std::make_unique<RunningTable>(port);
        device->address = 17;
    }
    void TearDown() override {
        // Zero means that start() opened no port. The close comes before the members are
        // destroyed, while the simulator still runs.
        if (port) port_close(port);
    }
    // Each line is copied into the posted function, which runs after the callback has returned;
    // lines itself is held by reference and must outlive the posts.
    ClockSession session(CommandWorker& w, std::vector<std::string>& lines) {
        return ClockSession{*device, true,
                            [&w, &lines](const std::string& l) { w.post([&lines, l] { lines.push_back(l); }); },
                            w.stop_flag()};
    }
};
}  // namespace

TEST_F(Worker, LinesArriveInOrderOnTheCallersThreadBeforeTheEnd) {
    start();
    CommandWorker worker;
    std::vector<std::string> lines;
    const ClockSession s = session(worker, lines);
    bool done = false;
    size_t lines_at_done = 0;
    std::thread::id job_thread;
    ASSERT_TRUE(worker.run(
        [&] {
            job_thread = std::this_thread::get_id();
            run_read_eeprom(s, nullptr);
        },
        [&] {
            done = true;
            // Counted inside the end callback: a line that came after it would otherwise slip into
            // the total unnoticed.
            lines_at_done = lines.size();
        }));
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.run([] {}, [] {})) << "one command at a time";
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(worker.busy());
    // One heading and 32 bytes, numbered 0 to 31, make 33 lines.
    ASSERT_EQ(lines_at_done, 33u) << "every line is in when the command is over";
    EXPECT_EQ(lines.front(), "EEPROM чтение");
    EXPECT_EQ(lines[1], " 0:11");
    EXPECT_EQ(lines.back(), "31:FF");
}

TEST_F(Worker, TheWorkersEndStopsALongCommandAfterItsExchange) {
    start({"--delay", "100"});
    // Declared outside the block, because functions posted by the worker may still refer to it
    // after the worker is gone.
    std::vector<std::string> lines;
    const auto begin = std::chrono::steady_clock::now();
    {
        CommandWorker worker;
        const ClockSession s = session(worker, lines);
        // The job takes s by copy: s is destroyed before worker, whose destructor may still find
        // the job running.
        ASSERT_TRUE(worker.run([s] { run_read_eeprom(s, nullptr); }));
        // Three lines are the heading and two bytes, so the block ends with most of the reads
        // still to do.
        ASSERT_TRUE(spin_until([&] { return lines.size() >= 3; }));
    }  // ends here, mid-command
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << "32 reads take 4 s";
    // Lets whatever is still queued arrive before the final count, so that late lines count too.
    QCoreApplication::processEvents();
    EXPECT_LT(lines.size(), 33u);
}
