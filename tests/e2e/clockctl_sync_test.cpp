// clockctl sync, check-time for several controllers, and scan, against
// clock-sim: a bus of controllers on a pseudo-terminal at a real line speed.
#include "clock_alignment.h"
#include "pc_clock.h"
#include "sync_metrics.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

namespace {
class ClockctlSync : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    void start(std::vector<std::string> extra) {
        // --realtime: where it may, the simulator stamps what it hears on
        // time on a loaded PC, so that its clock is the truth the offsets
        // are held against.
        std::vector<std::string> args = {"--pty",    dir.file("line"),       "--wire-speed", "4800",
                                         "--frames", dir.file("frames.txt"), "--realtime"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
    }
    ProcessResult ctl(std::vector<std::string> args, int timeout_ms = 60000) {
        args.insert(args.begin(), {program("clockctl"), "--port", dir.file("line"), "--speed", "4800"});
        return run_process(args, dir.path, timeout_ms);
    }
    // Clock writes the simulator received since the last look.
    int clock_writes() {
        int n = 0;
        static const std::regex write(" 60 [0-9A-F]{2} 60 [0-9A-F]{2}( [0-9A-F]{2}){8}( ;|$)");
        for (const auto& line : lines_of(read_file(dir.file("frames.txt"))))
            if (std::regex_search(line, write)) ++n;
        truncate(dir.file("frames.txt").c_str(), 0);
        return n;
    }
};

// The value of key=value in a sync line.
std::string field(const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex re("(^| )" + key + "=(\"[^\"]*\"|[^ ]*)");
    return std::regex_search(line, m, re) ? std::string(m[2]) : std::string("<none>");
}

// A field's number; a field that holds none ("null", missing) is a failure
// that says what the line held, not an exception that ends the test.
double number_field(const std::string& line, const std::string& key) {
    const std::string text = field(line, key);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0) {
        ADD_FAILURE() << key << " is not a number in: " << line;
        return std::nan("");
    }
    return v;
}

// What the simulator records as a controller's offset is the truth the
// measurements are held against; on a loaded virtual machine the simulator
// itself now and then reads a request milliseconds late (its CPU taken by
// the host or by the other tests; 10 and 17 ms have been seen), and its
// clock is read that much later. A measurement is right when it is within
// its stated uncertainty and this; the faults these tests catch are off by
// 50 ms and more.
constexpr double kSimulatorLateMs = 25;

// Fast rounds for tests: a threshold the refinements reach in a few seconds.
const std::vector<std::string> kQuick = {"sync", "--samples", "3", "--max-offset", "20", "--ignore-pc-sync"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

// A controller 1.2 s off is set once, verified, and then left alone.
TEST_F(ClockctlSync, CorrectsOnceThenLeavesAlone) {
    start({"--clock-offset", "1200"});
    ProcessResult r = ctl(kQuick);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(field(lines[0], "address"), "17");
    EXPECT_EQ(field(lines[0], "status"), "corrected");
    EXPECT_EQ(field(lines[0], "set"), "true");
    EXPECT_NEAR(number_field(lines[0], "offset_ms"), 1200, 20);
    EXPECT_LE(std::abs(number_field(lines[0], "after_ms")), 20);
    EXPECT_EQ(clock_writes(), 1);

    r = ctl(kQuick);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "status"), "in-sync");
    EXPECT_EQ(field(lines[0], "set"), "false");
    EXPECT_EQ(field(lines[0], "after_ms"), "null");
    EXPECT_EQ(clock_writes(), 0) << "a controller in sync is not written";
}

// Several controllers on one line: each gets its line; one that does not
// answer makes the round fail, and the others are still served.
TEST_F(ClockctlSync, SeveralControllersAndASilentOne) {
    start({"--address", "17,40", "--clock-offset", "-700"});
    // The test is of the silent one, not of precision: the threshold leaves
    // room for a simulator that reads a request late on a loaded machine
    // (a verification of -21.9 ms against 20 has been seen).
    ProcessResult r = ctl(with({"--address", "17,18,40"}, with(kQuick, {"--json", "--max-offset", "45"})));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const std::regex corrected(R"re(^\{"time":"[-0-9T:.+]+","address":(17|40),"status":"corrected","offset_ms":-[0-9.]+,)re"
                               R"re("uncertainty_ms":[0-9.]+,"set":true,"after_ms":-?[0-9.]+,"after_uncertainty_ms":[0-9.]+,)re"
                               R"re("pc_synchronised":(true|false),"pc_error_ms":[0-9.]+,"retries":0,"drift_ppm":null\}$)re");
    EXPECT_TRUE(std::regex_match(lines[0], corrected)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[2], corrected)) << lines[2];
    EXPECT_NE(lines[1].find(R"("address":18,"status":"failed","offset_ms":null)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"x("error":"Таймаут при приеме (нет ответа)")x"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("retries":3,)"), std::string::npos) << "asked four times in all: " << lines[1];
    // The silent one is asked once at the roll call, then again only while
    // the others wait for moments of their own or are done: its retries,
    // each holding the line for its whole allowance, never come between two
    // of another's requests that follow each other closely (the reads back
    // to back around its change of second, a set and the reads after it).
    struct Request {
        long long at_us;
        std::string address;
    };
    std::vector<Request> requests;
    static const std::regex request(R"(^(\d+) \d+ 60 ([0-9A-F]{2}) )");
    for (const auto& frame : lines_of(read_file(dir.file("frames.txt")))) {
        std::smatch m;
        if (std::regex_search(frame, m, request)) requests.push_back({std::stoll(m[1]), m[2]});
    }
    // Its retries: every ask after the roll call's.
    const auto first_ask = std::find_if(requests.begin(), requests.end(), [](const Request& q) { return q.address == "12"; });
    const auto silent_between = [&](long long from, long long to) {
        return first_ask != requests.end() &&
               std::any_of(first_ask + 1, requests.end(),
                           [&](const Request& q) { return q.address == "12" && q.at_us > from && q.at_us < to; });
    };
    int silent_asks = 0, close_pairs = 0;
    for (const Request& q : requests) silent_asks += q.address == "12";
    EXPECT_EQ(silent_asks, 4);
    for (const char* live : {"11", "28"}) {
        long long last = -1;
        for (const Request& q : requests) {
            if (q.address != live) continue;
            if (last >= 0 && q.at_us - last < 600000) {
                ++close_pairs;
                EXPECT_FALSE(silent_between(last, q.at_us))
                    << "a retry of the silent controller came between two of " << live << "'s requests "
                    << (q.at_us - last) / 1000 << " ms apart";
            }
            last = q.at_us;
        }
    }
    EXPECT_GT(close_pairs, 4);
    EXPECT_EQ(clock_writes(), 2);
}

// Garbage, a standing clock and a controller that stops answering in the
// middle of the measurement never pass for success, and nothing is set.
// (A round that finds the change of the second at once may decide after a
// few reads; a controller that answers only the first cannot be measured.)
TEST_F(ClockctlSync, FaultyControllersFailTheRound) {
    const std::vector<std::vector<std::string>> faults = {
        {"--bad-checksum"}, {"--clock-stands"}, {"--silent"}, {"--silent-after", "1"}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault[0]);
        std::vector<std::string> args = {"--clock-offset", "5000"};
        args.insert(args.end(), fault.begin(), fault.end());
        start(args);
        const ProcessResult r = ctl(kQuick);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(field(r.out, "status"), "failed") << r.out;
        EXPECT_EQ(field(r.out, "set"), "false");
        EXPECT_EQ(clock_writes(), 0);
        sim.reset();
    }
}

// The controller's offset as the simulator recorded it last (after a set,
// or at a read).
static double recorded_offset(const std::string& frames) {
    static const std::regex re(R"( 60 11 6[01] .*offset_ms=(-?\d+))");
    double last = 1e12;
    for (const auto& line : lines_of(frames)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) last = std::stod(m[1]);
    }
    return last;
}

// What a round says after a set is what the controller holds: a lost reply
// is asked for again and the round still corrects; a set answered as done
// that did not take is still off, and fails.
TEST_F(ClockctlSync, WhatARoundSaysIsWhatTheControllerHolds) {
    struct Case {
        std::vector<std::string> faults;
        int exit_code;
        const char* status;
        double after_ms;
    } cases[] = {
        {{"--drop", "20"}, 0, "corrected", 0},
        {{"--ignore-set"}, 1, "still-off", 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults[0]);
        std::vector<std::string> args = {"--clock-offset", "1200"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        start(args);
        const ProcessResult r = ctl(with(kQuick, {"--json"}));
        const std::string line = r.out;
        // Under a sanitizer on a loaded machine the simulator may miss a
        // reply's allowance three times in a row besides the dropped one: the
        // round then fails, and says why.
        if (kSanitizedBuild && c.faults[0] == "--drop" && r.exit_code == 1 &&
            line.find("\"status\":\"failed\"") != std::string::npos) {
            EXPECT_NE(line.find("\"error\":\""), std::string::npos) << line;
            sim.reset();
            continue;
        }
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(line.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("after_ms":(-?[0-9.]+),"after_uncertainty_ms":([0-9.]+))re")))
            << line;
        const double after = std::stod(m[1]), uncertainty = std::stod(m[2]);
        EXPECT_NEAR(after, c.after_ms, 20);
        EXPECT_NEAR(after, recorded_offset(read_file(dir.file("frames.txt"))), kSimulatorLateMs + uncertainty)
            << "after_ms is the controller's offset after the set";
        if (c.faults[0] == "--drop") {
            EXPECT_EQ(line.find("\"retries\":0"), std::string::npos) << "a reply was lost and asked for again";
        }
        sim.reset();
    }
}

// A line that turns bad after the controller was found (two replies in
// three lost) costs a round no more than its budget of reads sent again:
// the round fails and says so, rather than asking on and on.
TEST_F(ClockctlSync, ARoundOnALineThatLosesMostRepliesEndsWithinItsBudget) {
    start({"--lossy-after", "1500"});
    const ProcessResult r =
        ctl({"sync", "--samples", "12", "--max-offset", "1", "--ignore-pc-sync", "--json"}, 90000);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\"status\":\"failed\""), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("retries":([0-9]+))"))) << r.out;
    EXPECT_EQ(std::stoi(m[1]), kRetriesPerController) << r.out;
    // What the controller heard: each lost reply asked for again at most
    // once, and the one lost past the budget not at all.
    int lost = 0;
    for (const auto& line : lines_of(read_file(dir.file("frames.txt"))))
        if (line.find("; lost") != std::string::npos) ++lost;
    EXPECT_LE(lost, kRetriesPerController + 1) << "requests lost on the bad line";
}

// sync stops measuring a controller once its decision is settled and says
// the uncertainty it stopped at, which still covers the truth; --samples
// asks for every refinement. The simulator's frames count the refinements:
// the reads that come long after the one before (the search for the change
// of the second reads back to back, as many times as the phase of the
// second at the start asks for).
TEST_F(ClockctlSync, SyncStopsMeasuringOnceTheDecisionIsSettled) {
    start({});
    auto reads = [&] {
        int n = 0;
        long long last_us = 0;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            if (line.find(" 60 11 61 ") == std::string::npos) continue;
            const long long at_us = std::stoll(line);
            if (last_us && at_us - last_us > 500000) ++n;
            last_us = at_us;
        }
        truncate(dir.file("frames.txt").c_str(), 0);
        return n;
    };
    reads();
    ProcessResult r = ctl({"sync", "--ignore-pc-sync"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "status"), "in-sync");
    const double offset = number_field(r.out, "offset_ms"), uncertainty = number_field(r.out, "uncertainty_ms");
    EXPECT_LE(std::fabs(offset) + uncertainty, 10.0) << r.out;
    EXPECT_LE(std::fabs(offset), uncertainty + kSimulatorLateMs) << "the simulator's clock is the PC's: " << r.out;
    const int early = reads();

    r = ctl({"sync", "--ignore-pc-sync", "--samples", "6"});
    EXPECT_EQ(field(r.out, "status"), "in-sync");
    const int full = reads();
    EXPECT_LT(early, full) << "early " << early << " refinements, with --samples 6 " << full;
    // How narrow the bracket gets depends on how promptly the PC wakes; what
    // holds on any PC is that it still covers the truth.
    EXPECT_LE(std::fabs(number_field(r.out, "offset_ms")), number_field(r.out, "uncertainty_ms") + kSimulatorLateMs)
        << r.out;
}

// Without a synchronised PC clock nothing is set (exit 4), unless told.
TEST_F(ClockctlSync, TheStateOfThePcClockDecides) {
    start({"--clock-offset", "900"});
    const bool synchronised = pc_clock_status().synchronised;
    ProcessResult r = ctl({"sync", "--samples", "3", "--max-offset", "20"});
    if (synchronised) {
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(field(r.out, "status"), "corrected");
        GTEST_SKIP() << "this PC's clock is synchronised; the refusal cannot be shown here";
    }
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_EQ(field(r.out, "status"), "not-set");
    EXPECT_EQ(field(r.out, "pc_synchronised"), "false");
    EXPECT_NE(r.err.find("часы ПК не синхронизированы"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chrony"), std::string::npos) << r.err;
    EXPECT_EQ(clock_writes(), 0);
}

// An unsynchronised PC with every controller within the threshold: nothing
// needed a set, and that is what it says (the exit stays 4: the PC's state).
TEST_F(ClockctlSync, UnsynchronisedPcAndNothingToSet) {
    start({});
    if (pc_clock_status().synchronised) GTEST_SKIP() << "this PC's clock is synchronised";
    ProcessResult r = ctl({"sync", "--samples", "3", "--max-offset", "20"});
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_EQ(field(r.out, "status"), "in-sync");
    EXPECT_NE(r.err.find("выставлять не понадобилось"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("контроллеры не выставляются"), std::string::npos) << r.err;
}

// Bad lists and misplaced options are refused before a byte is sent.
TEST_F(ClockctlSync, BadCommandLinesSendNothing) {
    start({});
    const std::vector<std::vector<std::string>> cases = {
        {"--address", "17,,18", "sync"},     {"--address", "17,256", "sync"},  {"--address", "17,17", "sync"},
        {"--address", "17,", "check-time"},  {"--address", "17,18", "sound", "on"},
        {"sync", "--max-offset", "0"},       {"sync", "--max-offset", "-5"},   {"sync", "--every", "0"},
        {"sync", "--every", "1h"},           {"check-time", "--max-offset", "5"}, {"sound", "on", "--json"},
        {"scan", "--from", "50", "--to", "10"}, {"scan", "--to", "240"},      {"scan", "--timeout", "0"},
        {"sync", "--ignore-pc-sync", "extra"}, {"--traffic-log", "12", "sync"}, {"--traffic-log", "maybe", "sync"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = ctl(c);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(read_file(dir.file("frames.txt")), "");
}

// check-time takes the list too, and speaks JSON.
TEST_F(ClockctlSync, CheckTimeForSeveralControllers) {
    start({"--address", "17,40", "--clock-offset", "250"});
    ProcessResult r = ctl({"--address", "40,17", "check-time", "--samples", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind("Адрес 40: Смещение часов контроллера: +2", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Адрес 17: Смещение часов контроллера: +2", 0), 0u) << lines[1];

    r = ctl({"--address", "17,99", "check-time", "--samples", "1", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\{"time":"[^"]+","address":17,"status":"ok","offset_ms":2[0-9.]+,"uncertainty_ms":[0-9.]+,"reads":\d+,"retries":0\}$)")))
        << lines[0];
    EXPECT_NE(lines[1].find(R"("address":99,"status":"failed")"), std::string::npos) << lines[1];
    EXPECT_EQ(clock_writes(), 0);
}

// check-time of several controllers shares the line as sync does: each one's
// stated uncertainty still covers the simulator's offset, those in step with
// each other (the usual line after a sync) and those at other phases alike,
// and a silent one fails alone.
TEST_F(ClockctlSync, CheckTimeSharesTheLineAndStaysRight) {
    const std::vector<int> offsets = {0, 3, -2, 120, 250, -370, 500, 870};
    sim = std::make_unique<SimProcess>(std::vector<std::string>{
        "--pty", dir.file("line"), "--wire-speed", "115200", "--frames", dir.file("frames.txt"), "--realtime",
        "--address", "17,18,19,20,21,22,23,24", "--clock-offset", "0,3,-2,120,250,-370,500,870"});
    const ProcessResult r = run_process({program("clockctl"), "--port", dir.file("line"), "--speed", "115200",
                                         "--address", "17,18,19,20,21,22,23,24,40", "check-time", "--samples", "3",
                                         "--json"},
                                        dir.path, 120000);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m,
                                      std::regex(R"re("address":(\d+),"status":"ok","offset_ms":(-?[0-9.]+),"uncertainty_ms":([0-9.]+))re")));
        EXPECT_EQ(std::stoi(m[1]), 17 + int(i));
        EXPECT_LE(std::fabs(std::stod(m[2]) - offsets[i]), std::stod(m[3]) + kSimulatorLateMs);
        EXPECT_LE(std::stod(m[3]), 5) << "measured as well as alone (3 refinements from a back-to-back bracket)";
    }
    EXPECT_NE(lines[8].find(R"("address":40,"status":"failed")"), std::string::npos) << lines[8];
    EXPECT_EQ(clock_writes(), 0);
}

// Eight controllers in step with the PC search for their change of second
// taking turns read by read; each is bracketed between two of its reads a
// whole turn apart, and all of them fit the threshold at once only when the
// common change falls midway between two reads. The simulator's log shows
// where the PC's change of second fell among the reads: near the middle of
// its gap, in most rounds (a round whose PC was busy just then may miss it,
// so the median of five is held; reads at a phase left to chance put it in
// the middle half only every other round).
TEST_F(ClockctlSync, ControllersInStepAreReadAroundThePcsChangeOfSecond) {
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", dir.file("line"), "--wire-speed", "115200",
                                                                "--frames", dir.file("frames.txt"), "--realtime",
                                                                "--address", "17,18,19,20,21,22,23,24"});
    std::vector<double> where;  // the change's distance from the gap's middle, in gaps
    for (int round = 0; round < 5; ++round) {
        truncate(dir.file("frames.txt").c_str(), 0);
        const ProcessResult r = run_process({program("clockctl"), "--port", dir.file("line"), "--speed", "115200",
                                             "--traffic-log", "off", "--address", "17,18,19,20,21,22,23,24", "sync",
                                             "--ignore-pc-sync", "--json"},
                                            dir.path, 60000);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The simulator's wall moments of the clock reads.
        std::vector<long long> reads;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex(R"(^\d+ (\d+) 60 [0-9A-F]{2} 61 )"))) reads.push_back(std::stoll(m[1]));
        }
        ASSERT_GE(reads.size(), 16u);
        const long long change = (reads.front() / 1000000 + 1) * 1000000;
        const auto after = std::upper_bound(reads.begin(), reads.end(), change);
        ASSERT_TRUE(after != reads.begin() && after != reads.end());
        const double gap = double(*after - *(after - 1));
        where.push_back(std::fabs(double(change) - (*after + *(after - 1)) / 2.0) / gap);
    }
    std::sort(where.begin(), where.end());
    std::string seen;
    for (double w : where) seen.append(std::to_string(w)).append(" ");
    // Under a sanitizer beside other tests the reads' pace wavers by more
    // than the margin: the rounds above still ran (and were right), the
    // moment is not held to.
    if (kSanitizedBuild) GTEST_SKIP() << "a sanitized build's pace is not steady; in gaps: " << seen;
    EXPECT_LE(where[2], 0.25) << "the change of second from the gap's middle, in gaps: " << seen;
}

// scan finds every controller of the bus, whatever its address, and only them.
TEST_F(ClockctlSync, ScanFindsTheBus) {
    start({"--address", "0,17,239"});
    // Under a sanitizer the simulator may start a reply later than the
    // 10 ms a controller is allowed (the allowance itself is tested by
    // ScanFindsControllersThatAnswerLate).
    ProcessResult r = kSanitizedBuild ? ctl({"scan", "--timeout", "60"}) : ctl({"scan"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"0 00 01 14", "17 11 01 14", "239 EF 01 14"}));
    EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
    auto frames = lines_of(read_file(dir.file("frames.txt")));
    EXPECT_EQ(frames.size(), 240u) << "each address asked once, 240 never";

    r = ctl({"scan", "--from", "18", "--to", "60", "--json"});
    EXPECT_EQ(r.exit_code, 1) << "none answered";
    EXPECT_EQ(r.out, "");
    r = ctl({"scan", "--from", "10", "--to", "20", "--json", "--timeout", "200"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"address\":17,\"identity\":[17,1,20]}\n");
}

// The scan waits for each reply from the request's last byte on the line:
// a controller that starts its reply within the 10 ms it is allowed is
// found (5 ms here: the simulator itself may be a few ms late on a loaded
// PC), one slower than that with --timeout, and without it no late reply is
// taken for the address asked after it.
// A controller left at a speed nobody remembers: a scan across speeds finds
// it and says at which; the port's own speed finds nothing.
TEST_F(ClockctlSync, ScanAcrossSpeedsFindsAControllerAtAnyOfThem) {
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", dir.file("line"), "--frames",
                                                                dir.file("frames.txt"), "--only-speed", "19200"});
    const struct {
        std::vector<std::string> options;
        int exit_code;
        std::string out;
    } cases[] = {
        {{}, 1, ""},
        {{"--speeds", "all"}, 0, "17 11 01 14 19200\n"},
        {{"--speeds", "9600,19200", "--json"}, 0, "{\"address\":17,\"identity\":[17,1,20],\"speed\":19200}\n"},
        {{"--speeds", "1200,4800"}, 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"scan", "--from", "15", "--to", "19"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = ctl(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    for (const char* bad : {"12345", "all,4800", "", "4800,"}) {
        const ProcessResult r = ctl({"scan", "--speeds", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_NE(r.err.find("--speeds"), std::string::npos) << r.err;
    }
}

TEST_F(ClockctlSync, ScanFindsControllersThatAnswerLate) {
    struct Case {
        const char* delay_ms;
        std::vector<std::string> options;
        std::vector<std::string> found;
    } cases[] = {
        {"5", {}, {"0 00 01 14", "17 11 01 14", "18 12 01 14", "239 EF 01 14"}},
        // Just past the window (a slow PC or path): the late reply is seen
        // and the address asked again, waited for twice as long.
        {"15", {}, {"0 00 01 14", "17 11 01 14", "18 12 01 14", "239 EF 01 14"}},
        {"40", {"--to", "20", "--timeout", "60"}, {"0 00 01 14", "17 11 01 14", "18 12 01 14"}},
        {"40", {"--to", "20"}, {}},
    };
    for (const Case& c : cases) {
        start({"--address", "0,17,18,239", "--delay", c.delay_ms});
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = ctl(args);
        EXPECT_EQ(lines_of(r.out), c.found) << "delay " << c.delay_ms << ": " << r.err;
        EXPECT_EQ(r.exit_code, c.found.empty() ? 1 : 0);
        sim.reset();
    }
}

// The service mode: rounds go on across a controller that goes away and
// comes back (the port is opened anew), and SIGTERM ends it cleanly.
namespace {
// A clockctl sync --every in the background, its output read line by line.
class Service {
public:
    Service(const std::vector<std::string>& args, const std::string& cwd) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = spawn(args, cwd, {}, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        out_.fd = out[0];
        err_.fd = err[0];
    }
    ~Service() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_.fd);
        close(err_.fd);
    }
    // The next line of standard output (or error), within a bound.
    std::string out_line(int timeout_ms) { return out_.next(timeout_ms); }
    std::string err_line(int timeout_ms) { return err_.next(timeout_ms); }
    // Ends it with a signal (SIGTERM); its exit status as a shell gives it
    // (128 + the signal when it died of one).
    int stop(int signal = SIGTERM) {
        kill(pid_, signal);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    struct Lines {
        int fd = -1;
        std::string buffer;
        std::string next(int timeout_ms) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            for (;;) {
                const auto nl = buffer.find('\n');
                if (nl != std::string::npos) {
                    std::string line = buffer.substr(0, nl);
                    buffer.erase(0, nl + 1);
                    return line;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return "<timeout>";
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, int(left.count())) <= 0) continue;
                char chunk[512];
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) return "<eof>";
                buffer.append(chunk, size_t(n));
            }
        }
    };
    pid_t pid_ = -1;
    Lines out_, err_;
};
}  // namespace

TEST_F(ClockctlSync, EveryKeepsGoingAcrossASimulatorRestart) {
    start({});
    Service service({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "--json", "sync", "--every",
                     "1", "--samples", "1", "--max-offset", "50", "--ignore-pc-sync"},
                    dir.path);
    EXPECT_NE(service.out_line(20000).find("\"status\":\"in-sync\""), std::string::npos);
    sim.reset();  // the line goes away
    // Rounds without the port say so on standard error and go on.
    std::string said;
    for (int i = 0; i < 5 && said.find("порт не открылся") == std::string::npos; ++i)
        said = service.err_line(20000);
    // The next round is at most a period away: 1 s, or 0 s when the round
    // without the port ended just before its slot.
    const std::string told = "clockctl: порт не открылся; следующий круг через ";
    const auto at = said.find(told);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string wait = said.substr(at + told.size());
    EXPECT_TRUE(wait.rfind("1 с", 0) == 0 || wait.rfind("0 с", 0) == 0) << said;
    start({});
    std::string line;
    for (int i = 0; i < 5 && line.find("\"status\":\"in-sync\"") == std::string::npos; ++i)
        line = service.out_line(20000);
    EXPECT_NE(line.find("\"status\":\"in-sync\""), std::string::npos) << line;
    EXPECT_EQ(service.stop(), 0) << "ends cleanly on SIGTERM";
}

// A single round stopped before every controller is done is no success: the
// controllers left are named and the command dies of the signal (a shell
// shows 128 + n). The service above ends with 0.
TEST_F(ClockctlSync, AStoppedRoundSaysWhatItLeftUndone) {
    start({"--address", "17,18", "--clock-offset", "1200"});
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Service sync({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "--address", "17,18,40",
                      "sync", "--ignore-pc-sync"},
                     dir.path);
        // Well inside the round: the two live ones are still being measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(sync.stop(signal), 128 + signal);
        const std::string said = sync.err_line(5000);
        EXPECT_EQ(said.rfind("clockctl: остановлено сигналом; не проверены: ", 0), 0u) << said;
        EXPECT_NE(said.find("40"), std::string::npos) << said;
    }
}

// Between the rounds of the period, a controller that failed is tried again
// alone, and soon; the metrics keep showing the one that answered.
TEST_F(ClockctlSync, AFailedControllerIsTriedAgainBeforeTheNextRound) {
    start({});
    Service service({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "--address", "17,18", "sync",
                     "--every", "3600", "--retry-after", "1", "--samples", "1", "--max-offset", "50",
                     "--ignore-pc-sync", "--metrics-file", dir.file("sync.prom")},
                    dir.path);
    EXPECT_EQ(field(service.out_line(20000), "status"), "in-sync");
    const std::string failed = service.out_line(20000);
    EXPECT_EQ(field(failed, "address"), "18");
    EXPECT_EQ(field(failed, "status"), "failed");
    EXPECT_EQ(field(failed, "retries"), "3") << "asked again 3 times in a row, then given up";
    EXPECT_EQ(service.err_line(5000), "clockctl: сбой на адресе 18; повтор через 1 с");
    // Now 18 is on the line too.
    sim.reset();
    start({"--address", "17,18"});
    std::string line;
    for (int i = 0; i < 6 && field(line, "status") != "in-sync"; ++i) line = service.out_line(20000);
    EXPECT_EQ(field(line, "address"), "18") << "only the one that failed";
    EXPECT_EQ(field(line, "status"), "in-sync") << line;
    // The metrics are written when the round ends, after its lines.
    const std::string up = "clock_controller_up{port=\"" + dir.file("line") + "\",address=";
    EXPECT_TRUE(eventually([&] { return read_file(dir.file("sync.prom")).find(up + "\"18\"} 1") != std::string::npos; }));
    const std::string metrics = read_file(dir.file("sync.prom"));
    EXPECT_NE(metrics.find(up + "\"17\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("clock_controller_sets_total{port=\"" + dir.file("line") + "\",address=\"17\"} 0"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(service.stop(), 0);
}

// The service measures a controller whose rate it is still learning to a
// tenth of the threshold; one whose rate it knows (from the state file of an
// earlier run) only until the round's decision is settled, so that a round
// of many does not last long enough for a fast clock to drift away.
TEST_F(ClockctlSync, OnlyARateStillBeingLearntIsMeasuredFinely) {
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--pty", dir.file("line"), "--wire-speed", "115200",
                                                                "--realtime", "--address", "17,18"});
    write_file(dir.file("com.ini"), dir.file("line") + " 0   115200 0 0 0 8 N 1\r\n");
    ControllerHistory known;
    known.address = 17;
    known.drift.has_earlier = true;
    known.drift.earlier_ppm = 0.5;
    known.drift.earlier_uncertainty_ppm = 0.5;
    known.drift.earlier_span_s = 3 * kDriftKnownSpanS;
    ASSERT_TRUE(known.drift.known());
    write_file(dir.file("sync.state"), format_history({known}, dir.file("line")));
    Service service({program("clockctl"), "-C", dir.path, "--address", "17,18", "--json", "sync", "--every", "600",
                     "--ignore-pc-sync", "--metrics-file", dir.file("sync.prom")},
                    dir.path);
    const std::string first = service.out_line(60000), second = service.out_line(60000);
    EXPECT_EQ(service.stop(), 0);
    const std::regex line(R"re("address":(\d+),"status":"in-sync","offset_ms":-?[0-9.]+,"uncertainty_ms":([0-9.]+))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, line)) << first;
    EXPECT_EQ(m[1], "17");
    EXPECT_GT(std::stod(m[2]), 1.0) << "rate known: settled, not refined further: " << first;
    ASSERT_TRUE(std::regex_search(second, m, line)) << second;
    EXPECT_EQ(m[1], "18");
    EXPECT_LE(std::stod(m[2]), 1.0) << "rate being learnt: to a tenth of 10 ms: " << second;
}

// -C: com.ini read and port.out written in the folder given; port.out off
// or kept small.
TEST_F(ClockctlSync, WorkingFolderAndTrafficLog) {
    start({"--address", "17"});
    TempDir other;
    write_file(other.file("com.ini"), dir.file("line") + " 0   4800 0 0 0 8 N 1\r\n");
    ProcessResult r = run_process({program("clockctl"), "-C", other.path, "read-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(other.file("port.out")));
    EXPECT_FALSE(file_exists(dir.file("port.out")));

    r = run_process({program("clockctl"), "-C", dir.file("nowhere"), "read-time"}, dir.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("nowhere"), std::string::npos);

    unlink(other.file("port.out").c_str());
    r = run_process({program("clockctl"), "-C", other.path, "--traffic-log", "off", "eeprom"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(file_exists(other.file("port.out")));

    // 32 cells make about 6 kB of log: past 4k it moves to port.out.1 once
    // and goes on in a fresh port.out.
    for (int i = 0; i < 2; ++i) {
        r = run_process({program("clockctl"), "-C", other.path, "--traffic-log", "4k", "eeprom"}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    ASSERT_TRUE(file_exists(other.file("port.out.1")));
    EXPECT_LE(read_file(other.file("port.out")).size(), 4096u);
    EXPECT_LE(read_file(other.file("port.out.1")).size(), 4096u);
    EXPECT_GT(read_file(other.file("port.out.1")).size(), 3000u);
}

// The controllers of one line are measured and set together, each with its
// own clock: every one is reported in the order of --address, what each
// line says covers that controller's clock, before the set and after it,
// also when replies are lost on the way.
TEST_F(ClockctlSync, ControllersSharingTheLineAreEachMeasuredRight) {
    const std::vector<int> addresses = {17, 18, 19, 20, 21, 22};
    const std::vector<int> offsets = {0, 4, -3, 250, -640, 1200};
    // A reply carries no address: one that comes late must not be read as
    // the next controller's.
    const struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"clean", {}},
        {"every 9th reply lost", {"--drop", "9"}},
        {"the third controller answers late", {"--delay", "0,0,150,0,0,0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--address", "17,18,19,20,21,22", "--clock-offset", "0,4,-3,250,-640,1200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        const ProcessResult r =
            ctl({"--address", "17,18,19,20,21,22", "sync", "--max-offset", "20", "--ignore-pc-sync"}, 120000);
        // Under a sanitizer a set may not be proven within 20 ms: then the
        // round says so (still-off, exit 1), and what it measured is checked
        // all the same.
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), addresses.size()) << r.out;
        // Replies lost on purpose, and more lost to a loaded machine (a
        // simulator that answers late on a shared line, where a lost reply
        // is not waited for long: CI's parallel jobs have made every
        // measurement ±60 ms), may use up a controller's retries: its round
        // then fails and says why, and what the others measured is checked.
        const bool lossy = !c.args.empty() && c.args[0] == "--drop";
        int failed = 0;
        for (const auto& line : lines) failed += field(line, "status") == "failed";
        const auto failed_saying_why = [&](const std::string& line) {
            return lossy && field(line, "status") == "failed" && field(line, "error") != "<none>";
        };
        EXPECT_LT(failed, int(lines.size())) << "not one controller of the line measured: " << r.out;
        if (kSanitizedBuild || (lossy && failed > 0))
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
        else
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto status_is = [&](const std::string& line, std::initializer_list<const char*> wanted) {
            const std::string status = field(line, "status");
            if (kSanitizedBuild && status == "still-off") return true;
            if (failed_saying_why(line)) return true;
            for (const char* w : wanted)
                if (status == w) return true;
            return false;
        };
        // The simulator's offset of each controller after its set.
        std::map<int, double> held;
        static const std::regex set_note(R"( 60 ([0-9A-F]{2}) 60 .*offset_ms=(-?\d+))");
        for (const auto& frame : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            if (std::regex_search(frame, m, set_note)) held[std::stoi(m[1], nullptr, 16)] = std::stod(m[2]);
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            SCOPED_TRACE(line);
            EXPECT_EQ(field(line, "address"), std::to_string(addresses[i]));
            // What a failed round measured before it failed is checked too.
            if (!(failed_saying_why(line) && field(line, "offset_ms") == "null")) {
                const double offset = number_field(line, "offset_ms");
                EXPECT_LE(std::fabs(offset - offsets[i]), number_field(line, "uncertainty_ms") + kSimulatorLateMs);
            }
            if (std::abs(offsets[i]) > 100) {
                EXPECT_TRUE(status_is(line, {"corrected"}));
                if (failed_saying_why(line) && field(line, "after_ms") == "null") continue;
                ASSERT_TRUE(held.count(addresses[i]));
                EXPECT_LE(std::fabs(number_field(line, "after_ms") - held[addresses[i]]),
                          number_field(line, "after_uncertainty_ms") + kSimulatorLateMs);
            } else {
                // Close to the threshold a controller may be set when it is not
                // known well enough to be within it; either way it ends right.
                EXPECT_TRUE(status_is(line, {"in-sync", "corrected"}));
            }
        }
        sim.reset();
        truncate(dir.file("frames.txt").c_str(), 0);
    }
}

// A round of several controllers stopped in the middle ends promptly and
// cleanly (by the signal: it did not finish), and the port is free for the
// next command.
TEST_F(ClockctlSync, ASharedRoundStopsCleanly) {
    start({"--address", "17,18,19,20", "--clock-offset", "900"});
    Service service({program("clockctl"), "--port", dir.file("line"), "--speed", "4800", "--address", "17,18,19,20",
                     "sync", "--ignore-pc-sync"},
                    dir.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // in the middle of the measurements
    EXPECT_EQ(service.stop(), 128 + SIGTERM);
    const ProcessResult r = ctl({"--address", "17", "read-time"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}
