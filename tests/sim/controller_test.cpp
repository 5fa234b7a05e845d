// The controller model: exact requests in, the replies of the command table out.
#include "controller.h"
#include "frame.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {
// Builds a frame: 0x60, address, code, a checksum over those three bytes, then the data and, if
// asked, a second checksum over the data alone, which starts at offset 4. request(17, 0x30,
// {0x81}) gives 5 bytes, and 6 with data_checksum.
Bytes request(std::uint8_t address, std::uint8_t code, Bytes data = {}, bool data_checksum = false) {
    Bytes f = {0x60, address, code};
    f.push_back(frame_checksum(f.data(), 3));
    const size_t n = data.size();
    f.insert(f.end(), data.begin(), data.end());
    if (data_checksum) f.push_back(frame_checksum(f.data() + 4, n));
    return f;
}

// 2024-03-05 09:07:03.250 local, as ms since the epoch.
constexpr std::int64_t kNow = (19787LL * 86400 + 9 * 3600 + 7 * 60 + 3) * 1000 + 250;

class Model : public ::testing::Test {
protected:
    Controller c;
    // The arrival time goes in with the frame, so a test moves the clock by adding to kNow and
    // needs no sleep.
    Bytes ask(const Bytes& f, std::int64_t now = kNow) { return c.handle(f, now).reply; }
};
}  // namespace

TEST_F(Model, ActsChangeStateAndAnswerZero) {
    struct Case {
        Bytes frame;
        int cell;
        std::uint8_t value;
    } cases[] = {
        {request(17, 0x11), CellFlags, kFlagSound},
        {request(17, 0x12), CellFlags, kFlagSound | kFlagServer},
        {request(17, 0x15), CellFlags, kFlagSound | kFlagServer | kFlagInverse},
        {request(17, 0x10), CellFlags, kFlagServer | kFlagInverse},
        {request(17, 0x13), CellFlags, kFlagInverse},
        {request(17, 0x14), CellFlags, 0},
        {request(17, 0x56), CellBrightness, 0x06},
        {request(17, 0x7B), CellZone, 0x0B},
        {request(17, 0x30, {0x81}), CellChannels, 0x81},
        {request(17, 0xC3, {9}), CellOffsets + 2, 9},
        {request(17, 0x30, {0x01}, true), CellBaudCode, 0x01},
    };
    // The rows run in order on one controller, so each flag row builds on the earlier ones: 0x11
    // sets the sound bit, 0x12 adds the server bit, and 0x10 later clears sound alone. The two
    // 0x30 rows differ in the second checksum: without it the byte lands in CellChannels, with it
    // in CellBaudCode.
    for (const Case& k : cases) {
        EXPECT_EQ(ask(k.frame), Bytes{0x00}) << hex(k.frame);
        EXPECT_EQ(c.state.cells[k.cell], k.value) << hex(k.frame);
    }
    // 0xC0 writes all eight offsets at once, so the third, 9 since the 0xC3 row, must become 4
    // too.
    EXPECT_EQ(ask(request(17, 0xC0, {4})), Bytes{0x00});
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(c.state.cells[CellOffsets + ch], 4);
}

TEST_F(Model, ReadsAnswerWithTheirLengths) {
    c.state.cells[CellChannels] = 0x05;
    c.state.cells[CellOffsets + 7] = 23;
    EXPECT_EQ(ask(request(17, 0x31)), Bytes({0x05, 0x00}));
    EXPECT_EQ(ask(request(17, 0x40, {6})), Bytes({0x03, 0x00}));
    EXPECT_EQ(ask(request(17, 0x40, {40})), Bytes({0xFF, 0x00}));
    EXPECT_EQ(ask(request(17, 0xD8)), Bytes({23, 0x00}));
    // Address 240 gets an answer although the controller sits at 17, and the first reply byte
    // tells that real address.
    const Bytes id = ask(request(240, 0x21));
    ASSERT_EQ(id.size(), 4u);
    EXPECT_EQ(id[0], 17);
    EXPECT_EQ(id[3], frame_checksum(id.data(), 3));
}

TEST_F(Model, BadParametersAnswerFEAndChangeNothing) {
    const auto before = c.state.cells[CellBrightness];
    for (const Bytes& f : {request(17, 0x5F), request(17, 0x53), request(17, 0xC9, {1}), request(17, 0xC1, {24}),
                           request(17, 0x20, {240}, true), request(17, 0x30, {0x04}, true) /* speed code 4 is valid */}) {
        const Bytes r = ask(f);
        // The 0x30 frame is the accepted one in this list, so it expects 0x00 and skips the 0xFE
        // check.
        if (f[2] == 0x30) {
            EXPECT_EQ(r, Bytes{0x00});
            continue;
        }
        EXPECT_EQ(r, Bytes{0xFE}) << hex(f);
    }
    EXPECT_EQ(c.state.cells[CellBrightness], before);
    EXPECT_EQ(c.address(), 17);
    EXPECT_EQ(ask(request(17, 0xA5)), Bytes{0xFF}) << "an unknown command";
}

TEST_F(Model, OtherAddressesAndBadChecksumsGetNoReply) {
    EXPECT_TRUE(ask(request(18, 0x11)).empty());
    Bytes bad_data = request(17, 0x20, {5}, true);
    // Flipping one bit of the last byte spoils the data checksum alone; the header stays valid, so
    // the silence comes from the data check.
    bad_data.back() ^= 1;
    EXPECT_TRUE(ask(bad_data).empty());
    EXPECT_EQ(c.address(), 17);
    EXPECT_EQ(ask(request(17, 0x20, {5}, true)), Bytes{0x00});
    EXPECT_TRUE(ask(request(17, 0x11)).empty()) << "the controller moved to address 5";
    EXPECT_EQ(ask(request(5, 0x11)), Bytes{0x00});
}

TEST_F(Model, ClockStartsAtTheSetSecondWhenTheFrameArrives) {
    // 31.12.2023 23:59:58, a Sunday (1), arriving at kNow.
    const Bytes set = request(17, 0x60, {0x23, 0x59, 0x58, 0x01, 0x31, 0x12, 0x23}, true);
    EXPECT_EQ(ask(set), Bytes{0x00});
    // The set second lasts a full 1000 ms from the frame's arrival. kNow is 250 ms into its own
    // second, so a clock ticking on the PC's second boundary would show 59 after only 750 ms.
    Bytes r = ask(request(17, 0x61), kNow + 999);
    EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 7)), "23 59 58 01 31 12 23");
    EXPECT_EQ(r[7], frame_checksum(r.data(), 7));
    r = ask(request(17, 0x61), kNow + 2000);
    EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 7)), "00 00 00 02 01 01 24") << "midnight: Monday, new year";
    const Controller::Time t = c.clock_at(kNow + 1500);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.millisecond, 500);

    // Refused in turn: hour 24, weekday 8, 30 February, and a minute byte 0x0A whose low digit is
    // not decimal.
    for (const Bytes& bad : {request(17, 0x60, {0x24, 0x00, 0x00, 0x01, 0x01, 0x01, 0x24}, true),
                             request(17, 0x60, {0x12, 0x00, 0x00, 0x08, 0x01, 0x01, 0x24}, true),
                             request(17, 0x60, {0x12, 0x00, 0x00, 0x01, 0x30, 0x02, 0x24}, true),
                             request(17, 0x60, {0x12, 0x0A, 0x00, 0x01, 0x01, 0x01, 0x24}, true)})
        EXPECT_EQ(ask(bad), Bytes{0xFE}) << hex(bad);
}

TEST_F(Model, Faults) {
    c.faults.status = 0xFF;
    EXPECT_EQ(ask(request(17, 0x11)), Bytes{0xFF});
    EXPECT_EQ(c.state.cells[CellFlags], 0) << "a failed act changes nothing";
    c.faults.status.reset();
    c.faults.bad_checksum = true;
    Bytes r = ask(request(17, 0x61));
    EXPECT_NE(r[7], frame_checksum(r.data(), 7));
    c.faults.bad_checksum = false;
    // With every second reply dropped, six requests leave three answers, wherever in a pair the
    // counting starts.
    c.faults.drop_every = 2;
    int answered = 0;
    for (int i = 0; i < 6; ++i) answered += !ask(request(17, 0x11)).empty();
    EXPECT_EQ(answered, 3);
    c.faults.silent = true;
    EXPECT_TRUE(ask(request(17, 0x11)).empty());
}

TEST_F(Model, StateSurvivesSaveAndLoad) {
    TempDir dir;
    ask(request(17, 0x56));
    ask(request(17, 0x60, {0x12, 0x00, 0x00, 0x03, 0x01, 0x02, 0x25}, true));
    ASSERT_TRUE(c.save("state.ini"));
    Controller other;
    ASSERT_TRUE(other.load("state.ini"));
    EXPECT_EQ(other.state.cells[CellBrightness], 0x06);
    EXPECT_EQ(other.state.clock_offset_ms, c.state.clock_offset_ms);
    EXPECT_EQ(other.clock_at(kNow).day_of_week, c.clock_at(kNow).day_of_week);
    // The offsets also try the range: the largest 64-bit value fits the type but overflows once
    // the current time is added, -4000000000000 ms is about 127 years and takes kNow back before
    // 1900, and the last value has too many digits for 64 bits.
    const std::string damaged[] = {"cells=" + std::string(64, 'z') + "\n", "clock_offset_ms=nope\n",
                                   "clock_offset_ms=9223372036854775807\n", "clock_offset_ms=-4000000000000\n",
                                   "clock_offset_ms=99999999999999999999\n"};
    for (const std::string& bad : damaged) {
        write_file("bad.ini", bad);
        EXPECT_FALSE(other.load("bad.ini")) << bad;
        EXPECT_EQ(other.state.cells[CellBrightness], 0x06) << "a damaged file changes nothing";
        EXPECT_EQ(other.state.clock_offset_ms, c.state.clock_offset_ms) << bad;
        EXPECT_EQ(other.clock_at(kNow).year, c.clock_at(kNow).year) << "the clock still reads";
    }
}

TEST(Parser, FramesFromAStream) {
    FrameParser p;
    Bytes stream = {0x00, 0x13};  // noise
    for (const Bytes& f : {request(17, 0x11), request(17, 0x40, {6}), request(17, 0x60, {1, 2, 3, 4, 5, 6, 7}, true)})
        stream.insert(stream.end(), f.begin(), f.end());
    // These two bytes begin a frame to address 17 whose code is still to come, so next() returns
    // nothing for them.
    stream.push_back(0x60);
    stream.push_back(0x11);
    p.push(stream.data(), stream.size());
    std::vector<size_t> sizes;
    while (auto f = p.next()) sizes.push_back(f->size());
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 5, 12}));
    EXPECT_EQ(p.skipped, 2u);
    EXPECT_TRUE(p.waiting()) << "a frame has begun";

    // 0x30: a channel mask alone is known only when the line goes quiet.
    FrameParser q;
    const Bytes channels = request(17, 0x30, {0x81});
    q.push(channels.data(), channels.size());
    // The five bytes could also be the start of a six-byte speed frame whose checksum is on its
    // way, so next(false) holds them back. Passing true says the line is quiet and lets the short
    // form out.
    EXPECT_FALSE(q.next(false));
    auto f = q.next(true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 5u);
    const Bytes baud = request(17, 0x30, {0x02}, true);
    q.push(baud.data(), baud.size());
    f = q.next(false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 6u);
}

TEST(Parser, GarbageNeverBreaksTheController) {
    // Random streams, with headers and valid header checksums sprinkled in
    // so that frames of every length begin, end early or run on.
    std::mt19937 rng(2024);
    // Parser and controller live through all rounds, so bytes left over from one chunk meet the
    // next one.
    Controller c;
    FrameParser p;
    size_t frames = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes chunk(rng() % 40);
        for (auto& b : chunk) b = std::uint8_t(rng());
        if (chunk.size() >= 4 && rng() % 2) {
            chunk[0] = 0x60;
            chunk[1] = rng() % 3 ? 17 : std::uint8_t(rng());
            chunk[3] = frame_checksum(chunk.data(), 3);
        }
        p.push(chunk.data(), chunk.size());
        while (auto f = p.next(rng() % 2 == 0)) {
            ASSERT_GE(f->size(), 4u);
            ASSERT_LE(f->size(), 12u);
            const Exchange ex = c.handle(*f, kNow + round);
            ASSERT_LE(ex.reply.size(), 8u);
            ++frames;
        }
    }
    // Keeps the test from passing when hardly any frames came out and the size checks above proved
    // little.
    EXPECT_GT(frames, 100u);
}
