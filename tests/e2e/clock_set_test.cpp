// Setting the controller's clock on the PC's second, and measuring it, with
// clock-sim pacing the bytes as a 4800 baud line would.
#include "clock_alignment.h"
#include "clock_link.h"
#include "cli_commands.h"
#include "cli_options.h"
#include "clock_sync.h"
#include "pc_clock.h"
#include "port_settings.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <ctime>
#include <optional>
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

// An acknowledgement is not a set: the clock is read back, and a controller
// that keeps its time fails the command, whether or not it answers the write.
TEST(ClockSet, ASetThatDidNotTakeIsNoSuccess) {
    struct Case {
        std::vector<std::string> faults;
        int exit_code;
        const char* said;
    } cases[] = {
        {{}, 0, "Запись времени успешно!"},
        {{"--ignore-set", "--clock-offset", "1200"}, 1, "Запись времени не принята: часы контроллера не изменились"},
        {{"--ignore-set", "--clock-offset", "-2500"}, 1, "Запись времени не принята: часы контроллера не изменились"},
        {{"--ignore-set", "--clock-offset", "1200", "--echo"}, 1, "часы контроллера не изменились"},
        {{"--clock-offset", "1200", "--echo"}, 0, "Запись времени успешно!"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--pty", dir.file("line"), "--wire-speed", "4800"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        SimProcess sim(args);
        std::vector<std::string> ctl = {program("clockctl"), "--port", dir.file("line"), "set-time"};
        if (std::find(c.faults.begin(), c.faults.end(), "--echo") != c.faults.end())
            ctl = {program("clockctl"), "--port", dir.file("line"), "--transceiver", "1", "set-time"};
        const ProcessResult r = run_process(ctl, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
}

// A set that failed outright (its moment missed again and again on a busy
// line) was reported with an offset after it of +0.0 ± 0.0 ms: nothing was
// measured after it, and nothing may be said.
TEST(SyncReportAfter, OnlyAMeasurementMadeIsReported) {
    SyncReport r;
    r.status = SyncStatus::Failed;
    r.set = true;
    r.set_result = TransmitError;
    EXPECT_FALSE(r.measured_after());
    EXPECT_EQ(r.failure(), TransmitError);
    r.after.reads = 3;
    r.after.offset_ms = 1.5;
    EXPECT_TRUE(r.measured_after());
}

// A round may stop measuring once the interval settles its decision: all
// of it within the threshold, or all of it beyond.
TEST(SyncDecision, SettledOnlyWhenTheWholeIntervalIsOnOneSide) {
    struct Case {
        double offset_ms, uncertainty_ms;
        bool settled;
    } cases[] = {
        {0.3, 6.5, true},     {0.3, 12.6, false},  {-9.0, 1.0, true},   {-9.0, 1.1, false},
        {1200, 12.6, true},   {-25, 12.6, true},   {22, 12.6, false},   {10.5, 0.4, true},
        {10.0, 0.0, true},    {10.2, 0.3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decision_is_settled(c.offset_ms, c.uncertainty_ms, 10), c.settled) << c.offset_ms << " ± " << c.uncertainty_ms;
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
class SyncOfOneController : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    PortNumber port = 0;
    LineTiming timing;
    int speed = 115200;  // of the port and of the line timing
    void open_sim(const std::vector<std::string>& faults) {
        std::vector<std::string> args = {"--pty", dir.file("line"), "--frames", dir.file("frames.txt")};
        args.insert(args.end(), faults.begin(), faults.end());
        sim.reset();
        sim = std::make_unique<SimProcess>(args);
        port_system_init();
        ASSERT_EQ(port_open(&port, dir.file("line").c_str()), PortOk);
        link_apply_settings(port, settings());
        timing = line_timing(port, speed, 8, 'N', 1);
    }
    PortSettings settings() const {
        PortSettings s{};
        port_settings_parse_line(kDefaultPortSettingsLine, s);
        std::snprintf(s.name, sizeof s.name, "%s", dir.file("line").c_str());
        s.speed = speed;
        return s;
    }
    void TearDown() override {
        if (port) port_close(port);
        port = 0;
    }
    SyncReport sync(const SyncPolicy& policy, const SyncHooks& hooks = {}) {
        RunningTable device(port);
        device.address = 17;
        return sync_controller(device, timing, policy, hooks);
    }
    // Clock sets the simulator received (taken or not) since the last look.
    int clock_writes() {
        int n = 0;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt"))))
            if (line.find(" 60 11 60 ") != std::string::npos) ++n;
        truncate(dir.file("frames.txt").c_str(), 0);
        return n;
    }
    // The controller's offset as the simulator last recorded it.
    long long recorded_offset() {
        const std::regex re(R"( 60 11 6[01] .*offset_ms=(-?\d+))");
        long long last = 1LL << 60;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            if (std::regex_search(line, m, re)) last = std::stoll(m[1]);
        }
        return last;
    }
};

static SyncPolicy quick_policy() {
    SyncPolicy policy;
    policy.refinements = 2;
    policy.max_offset_ms = 20;
    return policy;
}

TEST_F(SyncOfOneController, AStepOfThePcClockStartsTheRoundAgain) {
    open_sim({"--clock-offset", "800"});
    // Steps seen right after the first read: the measurement is thrown away.
    int calls = 0;
    SyncReport r = sync(quick_policy(), {nullptr, [&] { return ++calls == 2; }});
    EXPECT_EQ(r.status, SyncStatus::Corrected);
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(clock_writes(), 1) << "set once, from the measurement after the step";

    // A clock that is stepped all the time: the round gives up and sets nothing.
    SyncPolicy policy = quick_policy();
    policy.refinements = 0;
    r = sync(policy, {nullptr, [] { return true; }});
    EXPECT_EQ(r.status, SyncStatus::Failed);
    EXPECT_TRUE(r.pc_clock_unsteady);
    EXPECT_EQ(r.failure(), PcClockStepped);
    EXPECT_EQ(clock_writes(), 0);
}

TEST_F(SyncOfOneController, StopEndsTheRoundBeforeTheNextExchange) {
    open_sim({"--clock-offset", "800"});
    std::atomic<bool> stop{true};
    const SyncReport r = sync(SyncPolicy{}, {&stop, {}});
    EXPECT_EQ(r.status, SyncStatus::Stopped);
    EXPECT_EQ(read_file(dir.file("frames.txt")), "") << "nothing sent";
}

// The verification reads the clock again: what the controller answered to
// the set, or whether it answered at all, does not decide.
TEST_F(SyncOfOneController, TheVerificationDecidesWhetherASetTook) {
    struct Case {
        std::vector<std::string> faults;
        SyncStatus status;
        bool took;
        int sets;
        double after_ms;  // the controller's offset after the round
    } cases[] = {
        // The answer is lost, the set took: not sent again.
        {{"--mute-set"}, SyncStatus::Corrected, true, 1, 0},
        // Answered as done, but the clock kept its time.
        {{"--ignore-set"}, SyncStatus::StillOff, true, 1, 800},
        // Never answered and never taken: sent again a few times, then still off.
        {{"--mute-set", "--ignore-set"}, SyncStatus::StillOff, false, 1 + kRetriesInARow, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.back());
        TearDown();
        std::vector<std::string> faults = {"--clock-offset", "800"};
        faults.insert(faults.end(), c.faults.begin(), c.faults.end());
        open_sim(faults);
        SyncPolicy policy = quick_policy();
        policy.refinements = 1;
        const SyncReport r = sync(policy);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.set_took(), c.took);
        EXPECT_EQ(r.sets, c.sets);
        ASSERT_TRUE(r.measured_after());
        EXPECT_NEAR(r.after.offset_ms, c.after_ms, 20);
        EXPECT_NEAR(r.after.offset_ms, double(recorded_offset()), 5 + r.after.uncertainty_ms)
            << "the offset after is the controller's own";
        EXPECT_EQ(clock_writes(), c.sets);
    }
}

// A verification whose interval reaches across the threshold cannot tell
// whether the set took: it is made again, a few times at the most, and only
// then is the clock called still off. One that can tell is made once.
TEST_F(SyncOfOneController, AVerificationTooCoarseToTellIsMadeAgain) {
    struct Case {
        double max_offset_ms;
        SyncStatus status;
        int verifications;
    } cases[] = {
        // Reads back to back alone know the moment to some 10 ms at 4800 baud.
        {40, SyncStatus::Corrected, 1},
        {8, SyncStatus::StillOff, 1 + kVerificationsAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_offset_ms);
        TearDown();
        speed = 4800;
        open_sim({"--clock-offset", "800", "--wire-speed", "4800"});
        SyncPolicy policy;
        policy.refinements = 0;
        policy.max_offset_ms = c.max_offset_ms;
        const SyncReport r = sync(policy);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.verifications, c.verifications) << r.after.offset_ms << " ms ± " << r.after.uncertainty_ms;
        EXPECT_EQ(r.sets, 1);
        ASSERT_TRUE(r.measured_after());
        EXPECT_NEAR(r.after.offset_ms, double(recorded_offset()), 5 + r.after.uncertainty_ms);
    }
}

// Nothing is set from a PC clock the kernel does not call synchronised,
// whatever this machine's own clock is.
// A controller within the threshold now is set when its drift would carry
// it past it by the next round (lead_ms), or into the guard kept inside it
// (guard_ms), and left alone when not.
TEST_F(SyncOfOneController, OneThatWouldDriftPastTheThresholdIsSetNow) {
    const struct {
        double lead_ms, guard_ms;
        SyncStatus status;
        int writes;
    } cases[] = {
        {0, 0, SyncStatus::InSync, 0},          // 12 ms against 20: left alone
        {0, 8, SyncStatus::InSync, 0},          // no drift known: no guard
        {-20, 0, SyncStatus::InSync, 0},        // drifting back through naught
        {15, 0, SyncStatus::Corrected, 1},      // at +27 ms by the next round: set now
        {-40, 0, SyncStatus::Corrected, 1},     // past the other side by then
        {1, 0, SyncStatus::InSync, 0},          // at +13 ms by then: still within 20
        {1, 8, SyncStatus::Corrected, 1},       // but not 8 ms inside it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lead " << c.lead_ms << " ms, guard " << c.guard_ms << " ms");
        open_sim({"--clock-offset", "12"});
        SyncPolicy policy = quick_policy();
        policy.lead_ms = c.lead_ms;
        policy.guard_ms = c.guard_ms;
        const SyncReport r = sync(policy);
        EXPECT_EQ(r.status, c.status) << sync_status_name(r.status);
        EXPECT_EQ(clock_writes(), c.writes);
        port_close(port);
        port = 0;
    }
}

TEST_F(SyncOfOneController, AnUnsynchronisedPcSetsNothing) {
    open_sim({"--clock-offset", "800"});
    port_close(port);
    port = 0;
    CliOptions o;
    o.command = CliCommand::Sync;
    o.samples = 1;
    o.max_offset_ms = 20;
    o.traffic_log = false;
    static PcClockStatus pc;
    const PcClockStatusSource kernel = set_pc_clock_status_source([] { return pc; });
    pc.synchronised = false;
    EXPECT_EQ(run_sync(o, settings()), ExitPcUnsynchronised);
    EXPECT_EQ(clock_writes(), 0);
    pc.synchronised = true;
    EXPECT_EQ(run_sync(o, settings()), ExitOk);
    EXPECT_EQ(clock_writes(), 1);
    o.ignore_pc_sync = true;
    pc.synchronised = false;
    EXPECT_EQ(run_sync(o, settings()), ExitOk) << "in sync now: nothing to set";
    set_pc_clock_status_source(kernel);
}

TEST(SyncRule, WithinTheThreshold) {
    struct Case {
        DeviceResult result;
        double offset, uncertainty;
        bool within;
    } cases[] = {
        {Ok, 9.9, 0.5, true},   {Ok, -10.0, 0.5, true}, {Ok, 10.1, 0.5, false},
        {Ok, 10.0, 0.0, true},  {Ok, 0.0, 10.0, true},  // exactly the threshold is within it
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

namespace {
// The PC's clock put on another day: the wall clock plus a shift.
std::int64_t clock_shift_us = 0;
std::int64_t shifted_wall_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + clock_shift_us;
}

// The simulator's line at 115200 baud, opened; 0 when it cannot be.
PortNumber open_fast_line(const std::string& path) {
    port_system_init();
    PortNumber port = 0;
    if (port_open(&port, path.c_str()) != PortOk) return 0;
    PortSettings s{};
    port_settings_parse_line(kDefaultPortSettingsLine, s);
    s.speed = 115200;
    link_apply_settings(port, s);
    return port;
}

// A zone with summer time for the test, and the one before after it.
class LocalTimeZone {
public:
    explicit LocalTimeZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};
}  // namespace

// Across the changes of summer time the offset is the difference of the
// wall clocks' fields: a controller that shows the PC's local time is in
// step, in both passes of the repeated hour; one that shows an hour of the
// skipped stretch is an hour off.
TEST(LocalTime, AChangeOfSummerTimeIsNoOffset) {
    LocalTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* what;
        std::int64_t pc_utc_s;      // the PC's moment, seconds since the epoch
        std::int64_t controller_ms;  // what the controller shows minus the PC's local time
    } cases[] = {
        {"autumn, first 02:30 (summer time)", 1792888200, 0},   // 2026-10-25 00:30 UTC
        {"autumn, second 02:30 (winter time)", 1792891800, 0},  // 2026-10-25 01:30 UTC
        {"spring, 03:30 after the change", 1774747800, 0},      // 2026-03-29 01:30 UTC
        {"spring, a controller left at 02:30", 1774747800, -3600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        clock_shift_us = c.pc_utc_s * 1000000 - shifted_wall_clock_us() + clock_shift_us;
        // The simulator runs on the real clock in the same zone: its offset
        // takes it to the wall time of the shifted moment.
        const std::int64_t now = shifted_wall_clock_us() - clock_shift_us;
        const std::int64_t zone_now_us = local_wall_us(now) - now;
        const std::int64_t zone_then_us = local_wall_us(c.pc_utc_s * 1000000) - c.pc_utc_s * 1000000;
        const std::int64_t sim_offset_ms = (clock_shift_us + zone_then_us - zone_now_us) / 1000 + c.controller_ms;
        SimProcess sim({"--pty", dir.file("line"), "--clock-offset", std::to_string(sim_offset_ms)});
        const PortNumber port = open_fast_line(dir.file("line"));
        ASSERT_NE(port, 0);
        RunningTable device(port);
        device.address = 17;
        const WallClockSource real = set_wall_clock_source(shifted_wall_clock_us);
        const ClockOffset off = MeasureClockOffset(device, line_timing(port, 115200, 8, 'N', 1), 1);
        set_wall_clock_source(real);
        port_close(port);
        ASSERT_EQ(off.result, Ok);
        EXPECT_NEAR(off.offset_ms, double(c.controller_ms), 20);
    }
    clock_shift_us = 0;
}

// The PC's clock stepped while the set waits for its second: the frame
// carried a second the PC no longer has, so it is built and sent again; a
// clock stepped again and again fails the set.
TEST(ClockSet, AStepWhileTheSetWaitsBuildsItAgain) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--frames", dir.file("frames.txt")});
    const PortNumber port = open_fast_line(dir.file("line"));
    ASSERT_NE(port, 0);
    RunningTable device(port);
    device.address = 17;
    device.write_clock_quiet_ms = 0;
    const LineTiming timing = line_timing(port, 115200, 8, 'N', 1);
    clock_shift_us = 0;
    const WallClockSource real = set_wall_clock_source(shifted_wall_clock_us);
    // The first look is before the frame is built; the second, after it
    // left, finds the clock 2 s ahead.
    int looks = 0;
    const DeviceResult r = WriteClockAligned(device, timing, nullptr, [&] {
        if (++looks != 2) return false;
        clock_shift_us += 2000000;
        return true;
    });
    EXPECT_EQ(r, Ok);
    const auto offsets = recorded_offsets(read_file(dir.file("frames.txt")), "60");
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_NEAR(double(offsets[1]), 2000, 50) << "the controller has the PC's clock as it is after the step";

    truncate(dir.file("frames.txt").c_str(), 0);
    EXPECT_EQ(WriteClockAligned(device, timing, nullptr, [] { return true; }), PcClockStepped);
    EXPECT_EQ(recorded_offsets(read_file(dir.file("frames.txt")), "60").size(), size_t(kMaxClockSteps));
    set_wall_clock_source(real);
    clock_shift_us = 0;
    port_close(port);
}
