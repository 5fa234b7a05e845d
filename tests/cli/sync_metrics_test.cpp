// The metrics of sync rounds: what is kept across rounds and runs, and the
// text the node exporter reads.
#include "sync_metrics.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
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

// A controller that answered a round begun at `started`: found `before`
// off then, and `end` off at the end (after its set, if `set`).
ControllerRound answered(std::uint8_t address, double before, bool set, double end, double started = 1000) {
    ControllerRound c;
    c.address = address;
    c.up = c.measured = c.measured_before = true;
    c.before_s = before;
    c.before_uncertainty_s = 0.0005;
    c.before_at_s = started + 1;
    c.set = c.set_sent = set;
    c.offset_s = end;
    c.uncertainty_s = 0.0005;
    c.at_s = set ? started + 4 : c.before_at_s;
    return c;
}

TEST(SyncMetrics, HistoryCountsSetsAndSilence) {
    std::vector<ControllerHistory> h;
    update_history(h, round_at(1000, {answered(17, 0.300, true, 0.001), ControllerRound{40}}));
    update_history(h, round_at(4600, {answered(17, 0.0046, false, 0.0046, 4600), ControllerRound{40}}));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].sets, 1u);
    EXPECT_DOUBLE_EQ(h[0].last_set_s, 1010);
    EXPECT_EQ(h[0].down_rounds, 0u);
    EXPECT_EQ(h[1].down_rounds, 2u);
    EXPECT_FALSE(h[1].drift.has_rate());
    update_history(h, round_at(8200, {answered(40, 0.002, false, 0.002, 8200)}));
    EXPECT_EQ(h[1].down_rounds, 0u) << "an answer ends the count";
}

// The rate is learnt from the stretches a clock runs free, between sets:
// the offset a set left (its verification) against the offset found later,
// over the time between; never across a set.
TEST(SyncMetrics, DriftIsLearntBetweenSets) {
    std::vector<ControllerHistory> h;
    // Set at 1004 to +1 ms; found +4.6 ms at 4601: 3.6 ms in 3597 s.
    update_history(h, round_at(1000, {answered(17, 0.300, true, 0.001)}));
    update_history(h, round_at(4600, {answered(17, 0.0046, false, 0.0046, 4600)}));
    ASSERT_TRUE(h[0].drift.has_rate());
    EXPECT_NEAR(h[0].drift.rate_ppm(), 0.0036 / 3597 * 1e6, 1e-6);
    EXPECT_NEAR(h[0].drift.uncertainty_ppm(), 0.001 / 3597 * 1e6, 1e-6);
    EXPECT_TRUE(h[0].drift.known());
    // Then +12 ms at 8201, set: the stretch goes on to the offset before the set.
    update_history(h, round_at(8200, {answered(17, 0.012, true, 0.0, 8200)}));
    EXPECT_NEAR(h[0].drift.rate_ppm(), 0.011 / 7197 * 1e6, 1e-6);
    // The next stretch starts at the set's verification, 0 at 8204, and
    // the two are combined by how well each knows the rate.
    update_history(h, round_at(9000, {answered(17, 0.0012, false, 0.0012, 9000)}));
    const double first = 0.011 / 7197 * 1e6, second = 0.0012 / 797 * 1e6;
    const double w1 = 1 / std::pow(0.001 / 7197 * 1e6, 2), w2 = 1 / std::pow(0.001 / 797 * 1e6, 2);
    EXPECT_NEAR(h[0].drift.rate_ppm(), (first * w1 + second * w2) / (w1 + w2), 1e-6);
    EXPECT_NEAR(h[0].drift.span_s(), 7197 + 797, 1e-6);
    // A set that was sent but not verified ends the stretch without a start:
    // the next measurement starts the next one.
    ControllerRound lost = answered(17, 0.002, false, 0, 9500);
    lost.set_sent = true;
    lost.measured = false;
    update_history(h, round_at(9500, {lost}));
    EXPECT_FALSE(h[0].drift.has_start);
    EXPECT_NEAR(h[0].drift.span_s(), 7197 + 1297, 1e-6);
}

// A measurement made only as well as a round's decision needed does not
// replace the rate a finer one gave: the stretch keeps its best, and spans
// on; a finer one later, over a longer stretch, knows it better and does.
TEST(SyncMetrics, DriftKeepsTheBestMeasurementOfAStretch) {
    std::vector<ControllerHistory> h;
    update_history(h, round_at(1000, {answered(17, 0.300, true, 0.001)}));
    update_history(h, round_at(4600, {answered(17, 0.0046, false, 0.0046, 4600)}));
    const double fine = 0.0036 / 3597 * 1e6;
    ASSERT_NEAR(h[0].drift.rate_ppm(), fine, 1e-6);
    ControllerRound coarse = answered(17, -0.002, false, -0.002, 5000);
    coarse.before_uncertainty_s = coarse.uncertainty_s = 0.005;
    update_history(h, round_at(5000, {coarse}));
    EXPECT_NEAR(h[0].drift.rate_ppm(), fine, 1e-6) << "not (-2 - 1) ms over 3997 s";
    EXPECT_NEAR(h[0].drift.span_s(), 3997, 1e-6);
    update_history(h, round_at(8200, {answered(17, 0.0082, false, 0.0082, 8200)}));
    EXPECT_NEAR(h[0].drift.rate_ppm(), 0.0072 / 7197 * 1e6, 1e-6);
    EXPECT_NEAR(h[0].drift.uncertainty_ppm(), 0.001 / 7197 * 1e6, 1e-6);
}

TEST(SyncMetrics, HistoryKeepsEachPortsLines) {
    std::vector<ControllerHistory> h;
    update_history(h, round_at(1000, {answered(17, 0.3, true, 0.001), ControllerRound{40}}));
    update_history(h, round_at(4600, {answered(17, 0.0046, false, 0.0046, 4600), ControllerRound{40}}));
    // A line written before drift was learnt has nine fields.
    const std::string text = format_history(h, "COM1") + "TCPC_gw:4001\t17 5 1.0 0 0 0 0 0 0\n";
    const std::vector<ControllerHistory> back = parse_history(text, "COM1");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].sets, 1u);
    EXPECT_EQ(back[1].down_rounds, 2u);
    ASSERT_TRUE(back[0].drift.has_rate()) << "the drift is kept across runs";
    EXPECT_NEAR(back[0].drift.rate_ppm(), h[0].drift.rate_ppm(), 1e-5);
    EXPECT_NEAR(back[0].drift.span_s(), h[0].drift.span_s(), 1e-5);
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
