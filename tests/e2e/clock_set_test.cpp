// Setting the controller's clock on the PC's second, and measuring it, with
// clock-sim pacing the bytes as a 4800 baud line would.
#include "clock_alignment.h"
#include "clock_link.h"
#include "clock_sync.h"
#include "port_settings.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace {
// The offsets (controller minus PC, ms) that the simulator recorded after
// each clock it was given.
std::vector<long long> recorded_offsets(const std::string& frames, const char* code) {
    std::vector<long long> out;
    const std::regex re(std::string(R"( 60 11 )") + code + R"( .* offset_ms=(-?\d+))");
    for (const auto& line : lines_of(frames)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) out.push_back(std::stoll(m[1]));
    }
    return out;
}

double printed_offset(const std::string& out) {
    std::smatch m;
    const std::regex re(R"(Смещение часов контроллера: ([+-]\d+\.\d) мс \(± (\d+\.\d) мс)");
    if (!std::regex_search(out, m, re)) return 1e12;
    return std::stod(m[1]);
}
}  // namespace

TEST(ClockLine, TimingFollowsTheFrameFormat) {
    const LineTiming t8n1 = line_timing(0, 4800, 8, 'N', 1);
    EXPECT_NEAR(t8n1.byte_ms, 10 * 1000.0 / 4800, 1e-9);
    EXPECT_NEAR(t8n1.arrival_ms(12), 25.0, 1e-9);
    EXPECT_NEAR(line_timing(0, 9600, 7, 'E', 2).byte_ms, 11 * 1000.0 / 9600, 1e-9);
    EXPECT_NEAR(line_timing(0, 0, 8, 'N', 1).byte_ms, 10 * 1000.0 / 4800, 1e-9) << "0 is 4800";
    EXPECT_EQ(t8n1.latency_ms, 0.0);
}

TEST(ClockSet, TheControllerStartsItsSecondOnThePCs) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "4800", "--frames", dir.file("frames.txt")});
    ProcessResult r = run_process({program("clockctl"), "--port", dir.file("line"), "set-time"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"Запись времени успешно!"});
    const auto set = recorded_offsets(read_file(dir.file("frames.txt")), "60");
    ASSERT_EQ(set.size(), 1u);
    // Taking the time once, waiting 500 ms and dropping the milliseconds put
    // the controller 0.5 to 1.5 s behind; aligned, it is within milliseconds.
    EXPECT_LT(std::llabs(set[0]), 50);

    // One sample after the edge narrows the reading to a few milliseconds,
    // well inside what is checked here.
    r = run_process({program("clockctl"), "--port", dir.file("line"), "check-time", "--samples", "1"}, dir.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(std::abs(printed_offset(r.out) - double(set[0])), 20.0) << r.out;

    // A given time is sent as it stands; check-time sees the offset the controller has.
    r = run_process({program("clockctl"), "--port", dir.file("line"), "set-time", "--at", "2024-01-01 00:00:00"},
                    dir.path);
    ASSERT_EQ(r.exit_code, 0);
    const auto after = recorded_offsets(read_file(dir.file("frames.txt")), "60");
    ASSERT_EQ(after.size(), 2u);
    r = run_process({program("clockctl"), "--port", dir.file("line"), "check-time", "--samples", "1"}, dir.path);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_LT(std::abs(printed_offset(r.out) - double(after[1])), 20.0) << r.out;
}

TEST(ClockSet, CheckTimeWithoutAnAnswer) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--silent"});
    ProcessResult r = run_process({program("clockctl"), "--port", dir.file("line"), "check-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"Таймаут при приеме (нет ответа)"});

    // Without a speed the port is not ready: said like every other command.
    write_file(dir.file("com.ini"), dir.file("line") + " 0\r\n");
    r = run_process({program("clockctl"), "check-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"COM-порт закрыт"});
}

// The sync round in-process, its PC-clock hooks driven by the test.
class SyncRound : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    PortNumber port = 0;
    void SetUp() override {
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--pty", dir.file("line"), "--clock-offset", "800", "--frames", dir.file("frames.txt")});
        port_system_init();
        ASSERT_EQ(port_open(&port, dir.file("line").c_str()), PortOk);
        PortSettings s{};
        port_settings_parse_line(kDefaultPortSettingsLine, s);
        s.speed = 115200;
        link_apply_settings(port, s);
    }
    void TearDown() override { port_close(port); }
    int clock_writes() { return int(recorded_offsets(read_file(dir.file("frames.txt")), "60").size()); }
};

TEST_F(SyncRound, AStepOfThePcClockStartsTheRoundAgain) {
    RunningTable device(port, 1, 20);
    device.address = 17;
    const LineTiming timing = line_timing(port, 115200, 8, 'N', 1);
    SyncPolicy policy;
    policy.refinements = 2;
    policy.max_offset_ms = 20;
    // Steps seen right after the first measurement: it is thrown away.
    int calls = 0;
    SyncReport r = sync_controller(device, timing, policy, {nullptr, [&] { return ++calls == 2; }});
    EXPECT_EQ(r.status, SyncStatus::Corrected);
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(clock_writes(), 1) << "set once, from the measurement after the step";

    // A clock that is stepped all the time: the round gives up and sets nothing.
    write_file(dir.file("frames.txt"), "");
    policy.refinements = 0;
    r = sync_controller(device, timing, policy, {nullptr, [] { return true; }});
    EXPECT_EQ(r.status, SyncStatus::Failed);
    EXPECT_TRUE(r.pc_clock_unsteady);
    EXPECT_EQ(clock_writes(), 0);
}

TEST_F(SyncRound, StopEndsTheRoundBeforeTheNextExchange) {
    RunningTable device(port, 1, 20);
    device.address = 17;
    std::atomic<bool> stop{true};
    const SyncReport r = sync_controller(device, line_timing(port, 115200, 8, 'N', 1), SyncPolicy{}, {&stop, {}});
    EXPECT_EQ(r.status, SyncStatus::Stopped);
    EXPECT_EQ(read_file(dir.file("frames.txt")), "") << "nothing sent";
}

TEST(SyncRule, WithinTheThreshold) {
    struct Case {
        DeviceResult result;
        double offset, uncertainty;
        bool within;
    } cases[] = {
        {Ok, 9.9, 0.5, true},   {Ok, -10.0, 0.5, true}, {Ok, 10.1, 0.5, false},
        {Ok, 0.0, 10.5, false},  // not known that well
        {ReplyTimeout, 0.0, 0.0, false},
    };
    for (const Case& c : cases) {
        ClockOffset o;
        o.result = c.result;
        o.offset_ms = c.offset;
        o.uncertainty_ms = c.uncertainty;
        EXPECT_EQ(within(o, 10), c.within) << c.offset << " ± " << c.uncertainty;
    }
}
