// The device classes against a scripted far end on a pseudo-terminal.
#include "clock_commands.h"
#include "frame.h"
#include "test_support.h"
#include "traffic_log.h"
#include "utrk_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace {
using namespace std::chrono_literals;

// The examples fit a running byte that starts at 0, takes each byte by XOR, is then rotated left
// by one bit, and is inverted at the end. For 60 11 10: 60 becomes C0, XOR 11 is D1, which becomes
// A3, XOR 10 is B3, which becomes 67, and inverted that is 98. The order of the bytes therefore
// counts, and no bytes at all give FF.
TEST(Checksum, ExamplesAndBcd) {
    struct Case {
        Bytes bytes;
        std::uint8_t sum;
    } cases[] = {{{}, 0xFF}, {{0x00}, 0xFF}, {{0xFF}, 0x00}, {{0x60, 0x11, 0x10}, 0x98},
                 {{0x01, 0x02, 0x03}, 0xF9}, {{0x60, 0x11, 0x11}, 0x9A}};
    for (const Case& c : cases) EXPECT_EQ(frame_checksum(c.bytes.data(), c.bytes.size()), c.sum) << hex(c.bytes);
    EXPECT_EQ(to_bcd(59), 0x59);
    EXPECT_EQ(to_bcd(0), 0x00);
    // Neither conversion checks its range: ten tens go into the high digit as A, and FF reads back
    // as 15 * 10 + 15 = 165.
    EXPECT_EQ(to_bcd(100), 0xA0);
    EXPECT_EQ(from_bcd(0x59), 59);
    EXPECT_EQ(from_bcd(0xFF), 165);
}

TEST(Results, ReplyCodesAndTexts) {
    EXPECT_EQ(result_of_reply_code(0x00), Ok);
    EXPECT_EQ(result_of_reply_code(0xFE), BadParameter);
    EXPECT_EQ(result_of_reply_code(0xFF), ControllerError);
    EXPECT_EQ(result_of_reply_code(0x01), BadReply);
    EXPECT_EQ(result_of_reply_code(0x80), BadReply);
    // Results are plain numbers in one unbroken run from ClockReadsDisagree up to 1. Each needs a
    // text, and the numbers just outside the run must give null, so a result added at either end
    // has to move these bounds too.
    for (DeviceResult r = ClockReadsDisagree; r <= 1; ++r) EXPECT_NE(device_result_text(r), nullptr) << r;
    EXPECT_EQ(device_result_text(2), nullptr);
    EXPECT_EQ(device_result_text(ClockReadsDisagree - 1), nullptr);
    EXPECT_STREQ(device_result_text(ReplyTimeout), "Таймаут при приеме (нет ответа)");
    EXPECT_STREQ(device_result_text(BadParameter), "неверный параметр в команде");
}

// A device on port 1 over a pseudo-terminal; the test answers as the controller.
class Device : public ::testing::Test {
protected:
    TempDir dir;
    Pty pty;
    PortNumber port = 0;
    std::unique_ptr<RunningTable> dev;
    // One far end at a time: assigning to a thread that is still joinable ends the program, so a
    // test calls request() between two calls of answer().
    std::thread far;
    Bytes seen;

    void SetUp() override {
        port_system_init();
        log_port_mask = 0xFF;
        ASSERT_EQ(port_open(&port, pty.path.c_str()), PortOk);
        dev = std::make_unique<RunningTable>(port);
        dev->address = 17;
        // No quiet time before a clock write, so that tests do not wait for it; the test that
        // measures it sets its own.
        dev->write_clock_quiet_ms = 0;
    }
    void TearDown() override {
        // The thread uses pty and seen, so it has to be finished before the port is closed and the
        // members are destroyed. This also covers a test that never called request().
        if (far.joinable()) far.join();
        port_close(port);
    }
    // The far end takes `n` request bytes and answers `reply` (nothing: silent).
    void answer(size_t n, Bytes reply, std::chrono::milliseconds delay = 0ms) {
        // The count and the reply are copied into the thread because answer() returns before they
        // are used.
        far = std::thread([this, n, reply, delay] {
            seen = pty.receive(n, 2000);
            std::this_thread::sleep_for(delay);
            if (!reply.empty()) pty.send(reply);
        });
    }
    // Joining first is what makes seen readable without a lock: the far thread has written it and
    // ended. Called again without a new answer(), it returns the same bytes.
    Bytes request() {
        if (far.joinable()) far.join();
        return seen;
    }
};
}  // namespace

// A frame opens with 60, the address (17 is 11 in hex), the command and the checksum of those
// three. Data follows, in some commands with a checksum of its own: address 239 goes out as EF 20,
// channel mask 05 goes out bare. The value -12 travels as a sign byte FF, then 12 in BCD and
// zeros, closed by 84.
TEST_F(Device, StatusCommandsPutTheirFramesOnTheWire) {
    struct Case {
        const char* name;
        std::function<DeviceResult(UTRKDevice&)> op;
        const char* frame;
    } cases[] = {
        {"sound on", [](UTRKDevice& d) { return d.SetSound(true); }, "60 11 11 9A"},
        {"sound off", [](UTRKDevice& d) { return d.SetSound(false); }, "60 11 10 98"},
        {"server on", [](UTRKDevice& d) { return d.SetServerMode(true); }, "60 11 12 9C"},
        {"server off", [](UTRKDevice& d) { return d.SetServerMode(false); }, "60 11 13 9E"},
        {"direct", [](UTRKDevice& d) { return d.SetOutputPolarity(false); }, "60 11 14 90"},
        {"inverse", [](UTRKDevice& d) { return d.SetOutputPolarity(true); }, "60 11 15 92"},
        {"brightness 7", [](UTRKDevice& d) { return d.SetBrightness(7); }, "60 11 57 16"},
        {"brightness 0x1F", [](UTRKDevice& d) { return d.SetBrightness(0x1F); }, "60 11 5F 06"},
        {"zone 3", [](UTRKDevice& d) { return d.SetTimeZone(3); }, "60 11 73 5E"},
        {"zone index -1", [](UTRKDevice& d) { return d.SetTimeZone(0xFF); }, "60 11 FF 47"},
        {"channels 0x05", [](UTRKDevice& d) { return d.WriteChannels(0x05); }, "60 11 30 D8 05"},
        {"offset 3 = 5", [](UTRKDevice& d) { return d.WriteChannelOffset(3, 5); }, "60 11 C3 3F 05"},
        {"address 239", [](UTRKDevice& d) { return d.SetAddress(239); }, "60 11 20 F8 EF 20"},
        {"baud 38400", [](UTRKDevice& d) { return d.SetBaudRate(38400); }, "60 11 30 D8 00 FF"},
        {"signed -12", [](UTRKDevice& d) { return d.SendSignedValue(-12); }, "60 11 62 7C FF 12 00 00 00 00 00 84"},
    };
    for (const Case& c : cases) {
        // The row that sets address 239 moves the device there, and without this the rows after it
        // would carry EF instead of 11.
        dev->address = 17;
        const Bytes frame = from_hex(c.frame);
        answer(frame.size(), {0x00});
        EXPECT_EQ(c.op(*dev), Ok) << c.name;
        EXPECT_EQ(hex(request()), hex(frame)) << c.name;
        EXPECT_EQ(dev->frame_state, 0) << c.name;
    }
}

TEST_F(Device, StatusBytesBecomeResults) {
    for (auto [status, result] : {std::pair{0x00, Ok}, {0xFE, BadParameter}, {0xFF, ControllerError}, {0x80, BadReply}}) {
        answer(4, {std::uint8_t(status)});
        EXPECT_EQ(dev->SetSound(true), result) << status;
        request();
    }
}

// A status byte has no checksum, so noise cannot be told from it; but bytes
// beyond a reply's length, there already when it is read, mark it as noise
// or a second talker, and the exchange fails.
TEST_F(Device, BytesBeyondTheReplyAreNotBelieved) {
    answer(4, {0x00, 0x00});
    EXPECT_EQ(dev->SetSound(true), BadReply);
    request();
    answer(4, {0x00});
    EXPECT_EQ(dev->SetSound(true), Ok) << "the extra byte was purged with the failed exchange";
    request();

    ClockTime t{};
    // The reply is seven BCD fields and their checksum, 80; the 55 is a ninth byte after a reply
    // that is valid by itself.
    answer(4, from_hex("09 05 03 02 14 07 23 80 55"));
    EXPECT_EQ(dev->ReadClock(t), BadReply);
    request();
    answer(4, from_hex("09 05 03 02 14 07 23 80"));
    EXPECT_EQ(dev->ReadClock(t), Ok);
    request();
}

TEST_F(Device, SilentControllerTimesOutAfterAboutAThirdOfASecond) {
    // The far end still takes the four request bytes; only the reply is missing.
    answer(4, {});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->SetSound(true), ReplyTimeout);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
}

TEST_F(Device, LateReplyOfTheLastRequestIsPurged) {
    answer(4, {}, 0ms);
    EXPECT_EQ(dev->SetSound(true), ReplyTimeout);
    request();
    pty.send({0x00});  // arrives after the time-out
    // The stale byte must already be waiting when the next exchange starts; otherwise it could
    // come in during that exchange, and the purge would not be what is tested.
    ASSERT_TRUE(eventually([&] { return pty.queued() == 1; }));
    // A different code from the stale 00, so the result tells which of the two bytes was believed.
    answer(4, {0xFF});
    EXPECT_EQ(dev->SetSound(true), ControllerError) << "the stale 00 must not be taken for this reply";
}

// No far end is started, since nothing may be sent. 239 is accepted in the frame table above, so
// 240, where identity requests go by default, is the first address refused.
TEST_F(Device, ParametersRefusedBeforeSending) {
    EXPECT_EQ(dev->SetAddress(240), ControllerError);
    EXPECT_EQ(dev->SetBaudRate(2400), BadParameter);
    EXPECT_EQ(dev->frame_state, 0);
    EXPECT_TRUE(pty.drain(50).empty());
}

TEST_F(Device, SetAddressMovesOnlyWhenAccepted) {
    // Six bytes: the four of the header, the new address and its checksum.
    answer(6, {0xFF});
    EXPECT_EQ(dev->SetAddress(5), ControllerError);
    request();
    EXPECT_EQ(dev->address, 17);
    answer(6, {0x00});
    EXPECT_EQ(dev->SetAddress(5), Ok);
    request();
    EXPECT_EQ(dev->address, 5);
    // The device's own field is not proof enough: the second byte of the next frame shows that the
    // new address is really used.
    answer(4, {0x00});
    dev->SetSound(true);
    EXPECT_EQ(request()[1], 5);
}

TEST_F(Device, ReadClockAndRawRead) {
    answer(4, from_hex("09 05 03 02 14 07 23 80"));
    ClockTime t{};
    ASSERT_EQ(dev->ReadClock(t), Ok);
    EXPECT_EQ(hex(request()), "60 11 61 7A");
    EXPECT_EQ(t.hour, 9);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.second, 3);
    EXPECT_EQ(t.day_of_week, 2);
    EXPECT_EQ(t.day, 14);
    EXPECT_EQ(t.month, 7);
    EXPECT_EQ(t.year, 2023);

    // The same fields with the checksum one too high: the caller's time must stay as it was.
    answer(4, from_hex("09 05 03 02 14 07 23 81"));
    ClockTime untouched{};
    EXPECT_EQ(dev->ReadClock(untouched), ChecksumError);
    EXPECT_EQ(untouched.hour, 0);
    request();

    answer(4, from_hex("09 05 03 02 14 07 23 80"));
    std::uint8_t raw[7] = {};
    ASSERT_EQ(dev->ReadClockRaw(raw), Ok);
    EXPECT_EQ(read_time_line(raw), "Успешно 9:5:3  14.7.23");
}

TEST_F(Device, WriteClockFrame) {
    dev->write_clock_quiet_ms = 500;
    answer(12, {0x00});
    // The fields start with the day of the week and the date, while the frame starts with the
    // hour. Twelve bytes go out: four of header, seven BCD fields with the year as 23, and their
    // checksum A4.
    ClockTime t{1, 31, 12, 2023, 23, 59, 58};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->WriteClock(t), Ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "the quiet time before the request";
    EXPECT_EQ(hex(request()), "60 11 60 78 23 59 58 01 31 12 23 A4");
}

TEST_F(Device, ReadChannelsMaskAndErrorFlag) {
    std::uint8_t mask = 0;
    answer(4, {0x81, 0x00});
    EXPECT_EQ(dev->ReadChannels(mask), Ok);
    EXPECT_EQ(mask, 0x81);
    EXPECT_EQ(hex(request()), "60 11 31 DA");
    mask = 0x42;
    // The second byte is the error flag. When it is set, the first byte is returned as the result,
    // here 255, and the caller's mask is not touched.
    answer(4, {0xFF, 0x01});
    EXPECT_EQ(dev->ReadChannels(mask), 255);
    EXPECT_EQ(mask, 0x42);
    request();
    // An error flag with a first byte of 0 or 1 would read as "not finished"
    // (sent again for ever) or as success without a mask.
    for (std::uint8_t first : {0x00, 0x01}) {
        answer(4, {first, 0x01});
        EXPECT_EQ(dev->ReadChannels(mask), BadReply);
        request();
    }
}

TEST_F(Device, IdentityGoesToTheDefaultAddressAndAdoptsTheAnswer) {
    // The reply is the controller's address, two more bytes and a checksum over the three. An
    // address argument of 0 sends the request to 240.
    answer(4, {0x2A, 0x01, 0x14, frame_checksum(Bytes{0x2A, 0x01, 0x14}.data(), 3)});
    std::uint8_t id[3] = {};
    ASSERT_EQ(dev->ReadIdentity(id, 0), Ok);
    EXPECT_EQ(request()[1], 240);
    EXPECT_EQ(dev->address, 0x2A);
    EXPECT_EQ(dev->identity_info, 0x14u);
    // The right checksum here would be 8A. A damaged reply must leave the device at 2A, moving it
    // neither to the 2B in the reply nor to the 33 that was asked.
    answer(4, {0x2B, 0x01, 0x14, 0x00});
    EXPECT_EQ(dev->ReadIdentity(id, 0x33), ChecksumError);
    EXPECT_EQ(request()[1], 0x33);
    EXPECT_EQ(dev->address, 0x2A);
}

TEST_F(Device, EepromAndOffsetReads) {
    std::uint8_t value = 0;
    answer(5, {0x13, 0x00});
    EXPECT_EQ(dev->ReadEepromCell(6, value), Ok);
    EXPECT_EQ(hex(request()), "60 11 40 " + hex({frame_checksum(Bytes{0x60, 0x11, 0x40}.data(), 3)}) + " 06");
    EXPECT_EQ(value, 0x13);
    std::uint8_t off[2] = {};
    answer(4, {0x07, 0x09});
    // The channel sits in the low digit of the command, so channel 8 gives D8; the two bytes come
    // back without a checksum.
    EXPECT_EQ(dev->ReadChannelOffset(8, off), Ok);
    EXPECT_EQ(request()[2], 0xD8);
    EXPECT_EQ(off[0], 7);
    EXPECT_EQ(off[1], 9);
}

TEST_F(Device, CountedAndTerminatedReplies) {
    dev->frame[0] = 0x60;
    dev->frame[1] = 17;
    dev->frame[2] = 0x21;
    dev->frame[3] = 0;
    Bytes counted = {3, 0xA, 0xB, 0xC};
    counted.push_back(frame_checksum(counted.data(), 4));
    answer(4, counted);
    // A length of 254 means a counted reply: the first byte tells how many follow, and a checksum
    // over count and data ends it. The reply lands in the same buffer the request was sent from,
    // so the later calls here do not send the frame filled in above; the far end only counts four
    // bytes.
    EXPECT_EQ(dev->Transact(4, 254), Ok);
    request();
    EXPECT_EQ(hex(Bytes(dev->frame, dev->frame + 5)), hex(counted));
    counted.back() ^= 1;
    answer(4, counted);
    EXPECT_EQ(dev->Transact(4, 254), ChecksumError);
    request();

    answer(4, {'O', 'K', 0x7F, 'x'});
    // A length of 255 means a reply that runs up to and including 7F. What comes after it is
    // dropped and a zero is put in its place, so the buffer can be read as a string.
    EXPECT_EQ(dev->Transact(4, 255), Ok);
    request();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dev->frame), 3), "OK\x7F");
    EXPECT_EQ(dev->frame[3], 0);
}

TEST_F(Device, LongFrameOfAReadCommandIsSplit) {
    for (int i = 0; i < 13; ++i) dev->frame[i] = std::uint8_t(i);
    // The third byte is the command, and it matters here besides the length: the split is for a
    // read command.
    dev->frame[2] = 0x40;
    far = std::thread([this] {
        seen = pty.receive(13, 2000);
        pty.send({0x00});
    });
    EXPECT_EQ(dev->Transact(13, 1), Ok);
    EXPECT_EQ(request().size(), 13u);
    // The pause, from the moments the pieces were written (the log's
    // stamps), not from when a test thread happened to wake.
    std::vector<int> sent_ms;
    const std::string log = read_file(dir.file("port.out"));
    static const std::regex stamp(R"(\((\d\d):(\d\d):(\d\d):(\d\d\d)\) )");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), stamp); it != std::sregex_iterator(); ++it)
        sent_ms.push_back(((std::stoi((*it)[1]) * 60 + std::stoi((*it)[2])) * 60 + std::stoi((*it)[3])) * 1000 +
                          std::stoi((*it)[4]));
    ASSERT_EQ(sent_ms.size(), 3u) << "two pieces written, one reply read";
    int gap = sent_ms[1] - sent_ms[0];
    // For example 23:59:59:980 and 00:00:00:030 differ by -86399950 ms, and a day added makes that
    // 50.
    if (gap < 0) gap += 24 * 3600 * 1000;  // across midnight
    EXPECT_GE(gap, 49) << "a pause of 50 ms between the pieces";
}

TEST_F(Device, HandlersSayTheirLines) {
    std::vector<std::string> log;
    ClockSession s{*dev, true, [&](const std::string& l) { log.push_back(l); }};
    // Brightness announces itself and then reports the time-out; the time write below adds only
    // its failure, which makes three lines in all.
    answer(4, {});
    run_brightness(s, 6);
    request();
    answer(12, {0xFE});
    run_write_time(s, ClockTime{1, 1, 1, 2025, 0, 0, 5});
    request();
    EXPECT_EQ(log, (std::vector<std::string>{"Задать яркость..", "Таймаут при приеме (нет ответа)",
                                             "неверный параметр в команде"}));
    log.clear();
    // With the session marked closed, each handler says so and returns before it touches the line
    // or its output, which is why a null pointer will do for the EEPROM read.
    ClockSession closed{*dev, false, [&](const std::string& l) { log.push_back(l); }};
    std::uint8_t mask;
    run_sound(closed, true);
    run_read_channels(closed, mask);
    run_read_eeprom(closed, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>(3, "COM-порт закрыт")));
    EXPECT_TRUE(pty.drain(30).empty());
    // Cell number and value are both padded to two places with blanks; the cell is decimal, the
    // value hex.
    EXPECT_EQ(eeprom_line(6, 0x03), " 6: 3");
    EXPECT_EQ(eeprom_line(31, 0xFF), "31:FF");
    // A zero correction has no sign, a positive one gets a plus.
    EXPECT_EQ(offset_line(2, 0), "Канал 2 поправка: 0");
    EXPECT_EQ(offset_line(1, 5), "Канал 1 поправка: +5");
}
