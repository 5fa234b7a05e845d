// Setting the controller's clock on the PC's second, and measuring it, with
// clock-sim pacing the bytes as a 4800 baud line would.
#include "clock_alignment.h"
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
