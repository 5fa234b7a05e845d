// The metrics of sync rounds: what is kept across rounds and runs, and the
// text the node exporter reads.
#include "sync_metrics.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {
SyncRound round_at(double started, std::vector<ControllerRound> controllers) {
    SyncRound r;
    r.port = "COM1";
    r.started_s = started;
    r.duration_s = 10;
    r.period_s = 3600;
    r.max_offset_s = 0.01;
    r.controllers = std::move(controllers);
    return r;
}

ControllerRound answered(std::uint8_t address, double before, bool set, double end) {
    ControllerRound c;
    c.address = address;
    c.up = c.measured = c.measured_before = true;
    c.before_s = before;
    c.set = set;
    c.offset_s = end;
    c.uncertainty_s = 0.0005;
    return c;
}

TEST(SyncMetrics, HistoryCountsSetsDriftAndSilence) {
    std::vector<ControllerHistory> h;
    update_history(h, round_at(1000, {answered(17, 0.300, true, 0.001), ControllerRound{40}}));
    update_history(h, round_at(4600, {answered(17, 0.0046, false, 0.0046), ControllerRound{40}}));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].sets, 1u);
    EXPECT_DOUBLE_EQ(h[0].last_set_s, 1010);
    ASSERT_TRUE(h[0].has_drift);
    // From +1 ms at the end of the first round to +4.6 ms at the start of
    // the next, 3590 s later: 1.0028 ppm.
    EXPECT_NEAR(h[0].drift_ppm, 0.0036 / 3590 * 1e6, 1e-9);
    EXPECT_EQ(h[0].down_rounds, 0u);
    EXPECT_EQ(h[1].down_rounds, 2u);
    EXPECT_FALSE(h[1].has_drift);
    update_history(h, round_at(8200, {answered(40, 0.002, false, 0.002)}));
    EXPECT_EQ(h[1].down_rounds, 0u) << "an answer ends the count";
}

TEST(SyncMetrics, HistoryKeepsEachPortsLines) {
    std::vector<ControllerHistory> h;
    update_history(h, round_at(1000, {answered(17, 0.3, true, 0.001), ControllerRound{40}}));
    const std::string text = format_history(h, "COM1") + "TCPC_gw:4001\t17 5 1.0 0 0 0 0 0 0\n";
    const std::vector<ControllerHistory> back = parse_history(text, "COM1");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].sets, 1u);
    EXPECT_EQ(back[1].down_rounds, 1u);
    ASSERT_EQ(parse_history(text, "TCPC_gw:4001").size(), 1u);
    EXPECT_EQ(parse_history(text, "TCPC_gw:4001")[0].sets, 5u);
    EXPECT_TRUE(parse_history("COM1\tgarbage\nCOM1\t300 1 1 1 1 1 1 1 1\n", "COM1").empty());
}

TEST(SyncMetrics, TextHasEachFamilyOnceAndEscapesLabels) {
    SyncRound r = round_at(1797385426.5, {answered(17, 0.3, true, 0.00075), ControllerRound{40}});
    r.port = "/dev/serial/by-id/a\"b\\c";
    std::vector<ControllerHistory> h;
    update_history(h, r);
    const std::string text = format_sync_metrics(r, h);
    EXPECT_NE(text.find("clock_controller_up{port=\"/dev/serial/by-id/a\\\"b\\\\c\",address=\"40\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("clock_sync_round_timestamp_seconds{port=\"/dev/serial/by-id/a\\\"b\\\\c\"} 1797385426.500\n"),
              std::string::npos)
        << "a moment to the millisecond, not rounded to 9 digits";
    EXPECT_EQ(text.find("clock_controller_offset_seconds{port=\"/dev/serial/by-id/a\\\"b\\\\c\",address=\"40\"}"),
              std::string::npos)
        << "no offset for a controller that did not answer";
    EXPECT_EQ(text.find("clock_controller_drift_ppm"), std::string::npos) << "no family without a series";
    size_t helps = 0;
    for (size_t at = text.find("# HELP"); at != std::string::npos; at = text.find("# HELP", at + 1)) ++helps;
    size_t types = 0;
    for (size_t at = text.find("# TYPE"); at != std::string::npos; at = text.find("# TYPE", at + 1)) ++types;
    EXPECT_EQ(helps, types);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("# TYPE clock_controller_sets_total counter\n"), std::string::npos);
}
}  // namespace

// A state file that is not one is kept aside and said, never silently
// replaced: it may hold another port's history. A failed write names the
// file that failed.
TEST(SyncMetrics, ABrokenStateIsMovedAsideAndAFailureNamesItsFile) {
    TempDir dir;
    const std::string state = dir.file("sync.state"), metrics = dir.file("clock.prom");
    const SyncRound round = round_at(1000, {answered(17, 0.3, true, 0.001)});
    const struct {
        const char* what;
        std::string text;
    } broken[] = {{"garbage", "not a state line\n"}, {"over 1 MiB", std::string(1100 * 1024, 'x')}};
    for (const auto& b : broken) {
        write_file(state, b.text);
        const RecordOutcome out = record_sync_round(metrics, state, round);
        EXPECT_EQ(out.error, 0) << b.what;
        ASSERT_EQ(out.moved_aside.rfind(state + ".broken-", 0), 0u) << b.what << ": " << out.moved_aside;
        EXPECT_EQ(read_file(out.moved_aside), b.text) << b.what;
        EXPECT_EQ(read_file(state).rfind("COM1\t17 ", 0), 0u) << "begun anew";
        ::unlink(out.moved_aside.c_str());
    }
    // A whole state is kept, with no word.
    EXPECT_EQ(record_sync_round(metrics, state, round).moved_aside, "");

    // The state cannot be written (its folder is not there): it is the one named.
    const std::string lost = dir.file("missing/sync.state");
    RecordOutcome out = record_sync_round(metrics, lost, round);
    EXPECT_EQ(out.error, ENOENT);
    EXPECT_EQ(out.failed_path, lost);
    // The metrics cannot be written: they are named.
    ::unlink(metrics.c_str());
    ASSERT_EQ(::mkdir(metrics.c_str(), 0755), 0);
    out = record_sync_round(metrics, state, round);
    EXPECT_EQ(out.error, EISDIR);
    EXPECT_EQ(out.failed_path, metrics);
}

// The node exporter may read the metrics file at any moment: it sees the
// last whole file or the next, never part of one.
TEST(SyncMetrics, AReaderNeverSeesHalfAFile) {
    TempDir dir;
    const std::string state = dir.file("sync.state"), metrics = dir.file("clock.prom");
    std::vector<ControllerRound> many;
    for (int a = 1; a <= 200; ++a) many.push_back(answered(std::uint8_t(a), 0.3, true, 0.001));
    const std::string whole = format_sync_metrics(round_at(1000, many), {});
    std::atomic<bool> done{false};
    int torn = 0, seen = 0;
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = read_file(metrics);
            if (text.empty()) continue;
            ++seen;
            // Every file written ends its last series, and has every family.
            if (text.back() != '\n' || text.find("# TYPE clock_sync_pc_error_seconds gauge\n") == std::string::npos) ++torn;
        }
    });
    for (int k = 0; k < 300; ++k) ASSERT_EQ(record_sync_round(metrics, state, round_at(1000 + k, many)).error, 0);
    done = true;
    reader.join();
    EXPECT_GT(whole.size(), 16000u) << "a file larger than one write";
    EXPECT_GT(seen, 0);
    EXPECT_EQ(torn, 0);
}
