// Serial ports on real pseudo-terminals; the modem lines, which pseudo-
// terminals lack, through the recording seam.
#include "cp866.h"
#include "moment_wait.h"
#include "port.h"
#include "port_slot.h"
#include "serial_port.h"
#include "test_support.h"
#include "ticks.h"
#include "traffic_log.h"

#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <termios.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Guards the list of moves, so the recorder may be called from a thread other than the test's.
std::mutex moves_mutex;
std::vector<std::string> moves;

// Stands in for the modem-line ioctl and notes each call as one word. Only a call with exactly one
// line in its bits gets a name; both at once would read "?", so an expected "+DTR +RTS" also
// proves two separate calls in that order. It returns 0, so the layer sees success on a
// pseudo-terminal that has no such lines.
int record_move(int, unsigned long request, int bits) {
    std::lock_guard lock(moves_mutex);
    std::string line = request == TIOCMBIS ? "+" : "-";
    line += bits == TIOCM_DTR ? "DTR" : bits == TIOCM_RTS ? "RTS" : "?";
    moves.push_back(line);
    return 0;
}

// Joins the moves in the order they came and empties the list, so each check sees only what
// happened since the one before.
std::string take_moves() {
    std::lock_guard lock(moves_mutex);
    std::string s;
    for (auto& m : moves) s += (s.empty() ? "" : " ") + m;
    moves.clear();
    return s;
}

// Gives each test one port already open on a fresh pseudo-terminal: the layer holds the slave by
// its path, and the test plays the far end through pty.
class SerialPort : public ::testing::Test {
protected:
    TempDir dir;
    Pty pty;
    // 0 means no port is open; closing it is harmless, so TearDown works even when SetUp stopped
    // at a failed open.
    PortNumber port = 0;
    void SetUp() override {
        port_system_init();
        fresh_traffic_log();
        // The recorder goes in before the open because opening already moves DTR and RTS;
        // take_moves at the end throws those moves away.
        serial_set_modem_ioctl(record_move);
        diagnostics_capture();
        diagnostics_clear();
        ASSERT_EQ(port_open(&port, pty.path.c_str()), PortOk);
        take_moves();
    }
    void TearDown() override {
        // The port is closed while the recorders are still in place, so whatever the close does to
        // the lines reaches them and not the real ioctl.
        port_close(port);
        serial_set_modem_ioctl(nullptr);
        serial_set_rs485_ioctl(nullptr);
        log_close();
    }
    std::string log() { return log_without_stamps(read_file(dir.file("port.out"))); }
    // Terminal settings belong to the device and not to a descriptor, so the test's own slave
    // descriptor shows what the layer set through its own.
    termios line() {
        termios t{};
        tcgetattr(pty.slave, &t);
        return t;
    }
};
}  // namespace

TEST(SerialOpen, RawLineAt4800WithDtrAndRtsLow) {
    TempDir dir;
    port_system_init();
    serial_set_modem_ioctl(record_move);
    // The list is shared by all tests of the process, so moves left by an earlier one are dropped
    // first.
    take_moves();
    Pty pty;
    PortNumber n = 0;
    ASSERT_EQ(port_open(&n, pty.path.c_str()), PortOk);
    EXPECT_EQ(take_moves(), "-DTR -RTS");
    EXPECT_EQ(serial_get_baud(pty.slave), 4800u);
    termios t{};
    tcgetattr(pty.slave, &t);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(t.c_oflag & OPOST) << "LF must not become CR LF";
    EXPECT_EQ(port_kind(n), Serial);

    PortNumber other = 55;
    // The busy open also sets the caller's number to 0, where a full table would have left it
    // alone.
    EXPECT_EQ(port_open(&other, pty.path.c_str()), PortBusy) << "the port is not shared";
    EXPECT_EQ(other, 0);
    port_close(n);
    // -1 is neither answer of the ioctl, so a 0 below was really read from the device.
    int exclusive = -1;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the exclusive flag outlives a close on a pty unless it is cleared";
    for (int round = 0; round < 3; ++round) {  // as root and as a normal user alike
        EXPECT_EQ(port_open(&other, pty.path.c_str()), PortOk) << "closing releases it, round " << round;
        port_close(other);
    }
    serial_set_modem_ioctl(nullptr);
}

// The lock dies with its holder, and while it lives the busy port names it.
TEST(SerialOpen, BusyPortNamesItsHolderAndNoFlagOutlivesUs) {
    TempDir dir;
    port_system_init();
    Pty pty;
    PortNumber n = 0;
    ASSERT_EQ(port_open(&n, pty.path.c_str()), PortOk);
    int exclusive = -1;
    ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    // The flag is clear while the port is held, so the PortBusy below must come from another lock.
    EXPECT_EQ(exclusive, 0) << "a pseudo-terminal's exclusive flag would outlive a killed process";
    PortNumber other = 0;
    EXPECT_EQ(port_open(&other, pty.path.c_str()), PortBusy);
    char holder[128];
    ASSERT_EQ(port_busy_holder(pty.path.c_str(), holder, sizeof holder), 1);
    // Both opens are made by this process, so the holder named must carry our own pid.
    EXPECT_NE(std::string(holder).find(", pid " + std::to_string(getpid())), std::string::npos) << holder;
    port_close(n);
    // The answer is 0 alike for a device nobody holds, a name that is not a device and a path that
    // does not exist.
    EXPECT_EQ(port_busy_holder(pty.path.c_str(), holder, sizeof holder), 0) << "nobody holds it now";
    EXPECT_EQ(port_busy_holder("TCPS_5000", holder, sizeof holder), 0);
    EXPECT_EQ(port_busy_holder("/dev/does-not-exist-clock", holder, sizeof holder), 0);
}

TEST(SerialOpen, MissingDeviceAndNonTerminal) {
    TempDir dir;
    port_system_init();
    PortNumber n = 9;
    // A missing device is the layer's own PortNotOpen; a file that exists but is no terminal keeps
    // the system's ENOTTY. In both cases the caller's 9 becomes 0.
    EXPECT_EQ(port_open(&n, "/dev/does-not-exist-clock"), PortNotOpen);
    EXPECT_EQ(n, 0);
    write_file(dir.file("plain"), "x");
    n = 9;
    EXPECT_EQ(port_open(&n, dir.file("plain").c_str()), port_system_failure(ENOTTY));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(port_open(&n, "/dev/null"), port_system_failure(ENOTTY)) << "a character device that is no terminal";
}

TEST(SerialSettings, TermiosRecordForEveryFormat) {
    // Mark and space parity are both CMSPAR with PARENB, told apart by PARODD: set for 'M', clear
    // for 'S' and its second letter 'Z'.
    struct Case {
        std::uint8_t data_bits;
        char parity;
        std::uint8_t stop_bits;
        tcflag_t size;
        tcflag_t parity_flags;
        bool two_stop;
    } cases[] = {
        {8, 'N', 1, CS8, 0, false},
        {7, 'E', 2, CS7, PARENB, true},
        {8, 'O', 1, CS8, PARENB | PARODD, false},
        {8, 'M', 1, CS8, PARENB | PARODD | CMSPAR, false},
        {8, 'Z', 1, CS8, PARENB | CMSPAR, false},
        {8, 'S', 1, CS8, PARENB | CMSPAR, false},
        {5, 'N', 2, CS5, 0, true},
    };
    for (const Case& c : cases) {
        termios t{};
        serial_raw_termios(t);
        // With both parity bits set beforehand, the 'N' rows prove that parity is cleared and the
        // 'E' row that PARODD alone is taken away.
        t.c_cflag |= PARENB | PARODD;  // something to overwrite
        ASSERT_EQ(serial_build_termios(t, c.data_bits, c.parity, c.stop_bits), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.parity;
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_flags) << c.parity;
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.two_stop) << c.parity;
    }
    // Unknown letters and stop-bit values leave the record as it was.
    termios t{};
    serial_raw_termios(t);
    t.c_cflag |= PARENB | CSTOPB;
    // The unknown letter and the 3 stop bits still return 0 and keep the PARENB and CSTOPB set
    // above; a wrong number of data bits is the one that gives EINVAL.
    ASSERT_EQ(serial_build_termios(t, 8, 'x', 3), 0);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), tcflag_t(PARENB));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(serial_build_termios(t, 9, 'N', 1), EINVAL);
}

TEST_F(SerialPort, EverySpeedOfTheDialogReachesTheDevice) {
    // 14400 and 56000 have no B constant in Linux termios, so they reach the device only if the
    // layer can set a speed by its number.
    for (std::uint32_t speed : {110u, 300u, 600u, 1200u, 2400u, 4800u, 9600u, 14400u, 19200u, 38400u, 56000u,
                                57600u, 115200u}) {
        ASSERT_EQ(port_set_params(port, speed, 8, 'N', 1), PortOk);
        EXPECT_EQ(serial_get_baud(pty.slave), speed);
        EXPECT_EQ(port_slot(port)->baud, speed);
    }
    // The speed in use and the one remembered part here: the device runs at 4800 while the slot
    // keeps the 0 it was given.
    ASSERT_EQ(port_set_params(port, 0, 8, 'E', 2), PortOk);
    EXPECT_EQ(serial_get_baud(pty.slave), 4800u) << "0 means 4800";
    EXPECT_EQ(port_slot(port)->baud, 0u) << "and 0 is remembered";
    EXPECT_EQ(port_slot(port)->parity, 'E');
    EXPECT_TRUE(line().c_cflag & CSTOPB);

    // The slot still holds 0 and not 9600, so the settings are stored only after the device has
    // taken them.
    EXPECT_EQ(port_set_params(port, 9600, 9, 'N', 1), port_failure(PortFailure::SettingsRefused, EINVAL));
    EXPECT_EQ(port_slot(port)->baud, 0u) << "a refused setting is not remembered";
}

TEST_F(SerialPort, TransceiverTypesMoveTheirLines) {
    // Types 1, 2, 6 and 7 switch DTR, and 3 and 4 switch RTS. In each pair the second is the first
    // inverted: type 1 rests low and goes up for the write, type 2 rests high and goes down. Types
    // 6 and 7 move the line as 1 and 2 do but expect no echo. Types 5 and 8 have tests of their
    // own.
    struct Case {
        std::uint8_t type;
        const char* when_set;
        const char* around_write;
        std::uint32_t echo;
    } cases[] = {
        {0, "", "", 0},
        {1, "-DTR", "+DTR -DTR", 4},
        {2, "+DTR", "-DTR +DTR", 4},
        {3, "-RTS", "+RTS -RTS", 4},
        {4, "+RTS", "-RTS +RTS", 4},
        {6, "-DTR", "+DTR -DTR", 0},
        {7, "+DTR", "-DTR +DTR", 0},
        {9, "", "", 0},  // outside the table: nothing moves
    };
    const Bytes request = {0x60, 0x11, 0x11, 0x9A};
    for (const Case& c : cases) {
        // Nobody reads the echo here, so the count left by the previous case is cleared by hand.
        port_slot(port)->echo_skip = 0;
        port_set_transceiver(port, c.type);
        EXPECT_EQ(take_moves(), c.when_set) << int(c.type);
        port_write(port, request.data(), 4);
        EXPECT_EQ(take_moves(), c.around_write) << int(c.type);
        // On types 1 to 4 the count equals the 4 bytes written: that many are expected to come
        // back as echo.
        EXPECT_EQ(port_slot(port)->echo_skip, c.echo) << int(c.type);
        // Takes the request off the line as well, so the next case starts with nothing queued.
        EXPECT_EQ(pty.receive(4), request);
    }
}

namespace {
std::vector<serial_rs485> rs485_calls;
int rs485_result = 0;
// Copies the settings, as the caller's structure may be gone by the time the test looks. It
// answers as ioctl does: 0, or -1 with errno taken from rs485_result.
int record_rs485(int, serial_rs485* conf) {
    rs485_calls.push_back(*conf);
    if (rs485_result) errno = rs485_result;
    return rs485_result ? -1 : 0;
}
}  // namespace

// Type 8 hands the switching to the driver: RS-485 mode on, RTS up for
// sending, no delays, nothing heard while sending; no line moved by us.
// Another type, or the close, switches it off again; a driver without the
// mode refuses the type.
TEST_F(SerialPort, KernelRs485ModeIsAskedOfTheDriver) {
    // These variables outlive a test, so both are reset before the recorder goes in.
    rs485_calls.clear();
    rs485_result = 0;
    serial_set_rs485_ioctl(record_rs485);
    ASSERT_EQ(port_set_transceiver(port, 8), PortOk);
    ASSERT_EQ(rs485_calls.size(), 1u);
    EXPECT_EQ(rs485_calls[0].flags, std::uint32_t(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
    EXPECT_EQ(rs485_calls[0].delay_rts_before_send, 0u);
    EXPECT_EQ(rs485_calls[0].delay_rts_after_send, 0u);
    const Bytes request = {0x60, 0x11, 0x11, 0x9A};
    port_write(port, request.data(), 4);
    EXPECT_EQ(take_moves(), "");
    EXPECT_EQ(port_slot(port)->echo_skip, 0u) << "no echo";
    EXPECT_EQ(pty.receive(4), request);

    // The calls are counted in order: type 8 on, type 3 off, type 8 on again, and the close off,
    // which makes the close the fourth record, index 3.
    ASSERT_EQ(port_set_transceiver(port, 3), PortOk);
    ASSERT_EQ(rs485_calls.size(), 2u);
    EXPECT_EQ(rs485_calls[1].flags, 0u) << "off again for a type we switch ourselves";
    ASSERT_EQ(port_set_transceiver(port, 8), PortOk);
    port_close(port);
    port = 0;
    ASSERT_EQ(rs485_calls.size(), 4u);
    EXPECT_EQ(rs485_calls[3].flags, 0u) << "the close leaves the driver as it found it";

    // With the recorder gone the real ioctl reaches the pseudo-terminal, which refuses it.
    serial_set_rs485_ioctl(nullptr);
    ASSERT_EQ(port_open(&port, pty.path.c_str()), PortOk);
    EXPECT_EQ(port_set_transceiver(port, 8).failure, PortFailure::Rs485Refused) << "a pseudo-terminal has no such mode";
    EXPECT_NE(port_error_text(port_set_transceiver(port, 8)).find("RS-485"), std::string::npos);
}

TEST_F(SerialPort, ModemTypeTurnsOnFlowControlAndRaisesRts) {
    termios t{};
    tcgetattr(pty.slave, &t);
    // Flow control must be off beforehand, or the check after type 5 would prove nothing.
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    port_set_transceiver(port, 5);
    tcgetattr(pty.slave, &t);
    EXPECT_TRUE(t.c_cflag & CRTSCTS) << "CTS output flow control";
    EXPECT_EQ(take_moves(), "+RTS");
    EXPECT_EQ(port_slot(port)->transceiver, 5);
    port_set_transceiver(port, 0);
    // Going back to type 0 moves no line, so RTS is not lowered again.
    EXPECT_EQ(take_moves(), "");
}

TEST_F(SerialPort, LineMasks) {
    // In the mask 1 is DTR and 2 is RTS, so 3 raises both, DTR first.
    EXPECT_EQ(port_set_lines(port, 3), 1);
    EXPECT_EQ(take_moves(), "+DTR +RTS");
    EXPECT_EQ(port_clear_lines(port, 2), 1);
    EXPECT_EQ(take_moves(), "-RTS");
    // From here the real ioctl is called and fails on the pseudo-terminal, yet the result must
    // still be 1.
    serial_set_modem_ioctl(nullptr);
    EXPECT_EQ(port_set_lines(port, 1), 1) << "a tty without modem lines is no failure";
}

TEST_F(SerialPort, ShortReadIsDeliveredFirstByTheNextRead) {
    pty.send({1, 2, 3});
    std::uint8_t buf[5] = {};
    // Five bytes are asked for and three come within 100 ms: the read fails, but the three are
    // kept in the ring for the next one.
    EXPECT_EQ(port_read(port, buf, 5, 100), 0);
    EXPECT_EQ(port_slot(port)->rx.fill(), 3);
    pty.send({9, 9, 9});
    std::uint8_t three[3] = {};
    EXPECT_EQ(port_read(port, three, 3, 100), 1);
    EXPECT_EQ(Bytes(three, three + 3), Bytes({1, 2, 3})) << "from the ring, without reading the device";
    EXPECT_EQ(port_read(port, three, 3, 100), 1);
    EXPECT_EQ(Bytes(three, three + 3), Bytes({9, 9, 9}));
    // Only the two reads that succeeded have a line; the short one leaves no trace in the log.
    EXPECT_EQ(log(), to_cp866("\r\nВход в программу\r\n"
                              "\n STAMP Чтение  порта 1<- 01 02 03 \n"
                              "\n STAMP Чтение  порта 1<- 09 09 09 \n"));
}

TEST_F(SerialPort, ReadWaitsForBytesThatComeLater) {
    // The bytes come about 60 and 90 ms after the start, far inside the 2000 ms, so a read that
    // gave up after the first arrival would fail here.
    std::thread far_end([&] {
        std::this_thread::sleep_for(60ms);
        pty.send({0xAA});
        std::this_thread::sleep_for(30ms);
        pty.send({0xBB, 0xCC});
    });
    std::uint8_t buf[3] = {};
    EXPECT_EQ(port_read(port, buf, 3, 2000), 1);
    far_end.join();
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0xAA, 0xBB, 0xCC}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_read(port, buf, 1, 100), 0);
    // The bound is 10 ms under the time-out asked for, to allow for the layer's clock being
    // coarser than this one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms) << "a silent line waits out the time-out";
}

// A timed write leaves at its moment, never before it; one whose moment has
// passed sends nothing. Moments far ahead, inside the last stretch that is
// watched on the clock, and gone.
TEST_F(SerialPort, TimedWriteLeavesAtItsMomentOrNotAtAll) {
    const Bytes request = {0x60, 0x11, 0x61, 0x32};
    struct Case {
        std::int64_t ahead_us;
        bool may_leave;
    } cases[] = {{60000, true}, {400, true}, {-2000, false}};
    int left = 0;  // writes that left: a port that always refuses must not pass
    for (const Case& c : cases) {
        // The moment is worked out right before the call, so time spent on the earlier cases does
        // not eat into it.
        const std::int64_t at = mono_us() + c.ahead_us;
        const int r = port_write_at(port, request.data(), 4, at);
        // Taken straight after the return, so a write that came back before its moment would show
        // as back < at.
        const std::int64_t back = mono_us();
        if (!c.may_leave) {
            EXPECT_EQ(r, 0) << c.ahead_us;
            // Listens for 30 ms, so a late write is caught too and not only one made during the
            // call.
            EXPECT_EQ(pty.drain(30), Bytes()) << "a missed moment sends nothing";
            continue;
        }
        ASSERT_GE(r, 0) << c.ahead_us;
        EXPECT_GE(back, at) << "not before the moment";
        if (r == 0) continue;  // a PC so busy that the writer woke too late
        ++left;
        std::int64_t moment = 0;
        ASSERT_EQ(port_last_write_moment(port, &moment, nullptr), 1);
        EXPECT_GE(moment, at) << c.ahead_us;
        EXPECT_EQ(pty.receive(4), request) << c.ahead_us;
    }
    EXPECT_GE(left, 1) << "60 ms ahead is time enough for one write to leave";
}

// A read whose time-out spans the wrap of the 32-bit or of the 16-bit
// counter ends when its time is up: neither at once nor never.
TEST_F(SerialPort, ReadTimeOutAcrossTheWraps) { expect_read_times_out_across_the_wraps(port); }

TEST_F(SerialPort, ZeroByteReadSucceedsWithAnEmptyLine) {
    std::uint8_t b = 0;
    // Nothing needs to arrive for zero bytes, so the read succeeds on a silent line and still
    // writes its log line, with no bytes in it.
    EXPECT_EQ(port_read(port, &b, 0, 100), 1);
    EXPECT_EQ(log(), to_cp866("\r\nВход в программу\r\n\n STAMP Чтение  порта 1<- \n"));
}

TEST_F(SerialPort, EchoOfATwoWireWriteIsDropped) {
    port_set_transceiver(port, 1);
    const Bytes request = {0x60, 0x11, 0x11, 0x9A};
    port_write(port, request.data(), 4);
    EXPECT_EQ(port_slot(port)->echo_skip, 4u);
    // The line is raw and echoes nothing by itself; the test takes the request off and then plays
    // the echo.
    pty.receive(4);
    pty.send({0x60, 0x11});  // echo arrives in two pieces
    // The first two of the four echo bytes are swallowed: none is offered to the reader and the
    // count falls from 4 to 2.
    EXPECT_TRUE(eventually([&] { return port_avail(port) == 0 && port_slot(port)->echo_skip == 2u; }));
    // The first two bytes finish the echo, so only the 0x00 is left to read.
    pty.send({0x11, 0x9A, 0x00});
    EXPECT_TRUE(eventually([&] { return port_avail(port) == 1; }));
    std::uint8_t reply = 0xEE;
    EXPECT_EQ(port_read_nowait(port, &reply, 1), 1);
    EXPECT_EQ(reply, 0x00);
}

// What a read after a two-wire write gets, on lines that echo the request,
// lines that do not, and lines that echo only part of it.
TEST_F(SerialPort, ReplyAfterATwoWireWriteWithAndWithoutEcho) {
    struct Case {
        const char* line;
        Bytes arrives;  // what the far end sends after the request
        int reply_len;
        Bytes reply;
    };
    // The echo is told by its bytes and not only by their number. In the fourth row 60 11 match
    // the request, 00 does not match the next 11, so the skipping ends and 00 is the reply. In the
    // second row FE differs from 60 at once and is delivered whole. In the last row the leading 60
    // counts as echo, and the reply begins at 00.
    const Case cases[] = {
        {"echo, then status", {0x60, 0x11, 0x11, 0x9A, 0xFE}, 1, {0xFE}},
        {"no echo, status alone", {0xFE}, 1, {0xFE}},
        {"no echo, 4-byte reply", {0x12, 0x34, 0x56, 0x78}, 4, {0x12, 0x34, 0x56, 0x78}},
        {"half an echo, then the reply", {0x60, 0x11, 0x00}, 1, {0x00}},
        {"no echo, reply starts like the request", {0x60, 0x00}, 1, {0x00}},
    };
    const Bytes request = {0x60, 0x11, 0x11, 0x9A};
    // Types 1 to 4 are the ones that expect an echo.
    for (std::uint8_t type = 1; type <= 4; ++type) {
        for (const Case& c : cases) {
            port_set_transceiver(port, type);
            port_write(port, request.data(), 4);
            pty.receive(4);
            pty.send(c.arrives);
            Bytes got(size_t(c.reply_len), 0xEE);
            EXPECT_EQ(port_read(port, got.data(), c.reply_len, 300), 1) << c.line << ", type " << int(type);
            EXPECT_EQ(got, c.reply) << c.line << ", type " << int(type);
            // Even where fewer than four bytes of echo came, no count may be left over, or it
            // would eat the start of a later reply.
            EXPECT_EQ(port_slot(port)->echo_skip, 0u) << c.line;
            // Leaves the ring and the device empty for the next case.
            port_purge(port);
        }
    }
}

TEST_F(SerialPort, PurgeDropsRingAndQueueWithLines) {
    pty.send({1, 2, 3});
    std::uint8_t buf[5];
    port_read(port, buf, 5, 50);  // three bytes left in the ring
    pty.send({4, 5});
    // Waits until both bytes are in the device's queue; a purge made sooner would miss them and
    // the next read would find them.
    ASSERT_TRUE(eventually([&] { return pty.queued() == 2; }));
    port_purge(port);
    EXPECT_EQ(port_slot(port)->rx.fill(), 0);
    EXPECT_EQ(port_read(port, buf, 1, 30), 0);
    // The n bytes of the ring get the line; what the pump added meanwhile goes without one.
    const std::string purged = to_cp866("\r\nВход в программу\r\n\n STAMP Очистка буфера порта 1<> 01 02 03 \n");
    EXPECT_EQ(log(), purged);

    // With the mask at 0 the purge still has to empty both places but writes no line: 7 waits in
    // the ring, after a read that asked for two, and 8 in the device's queue.
    log_port_mask = 0;
    pty.send({7});
    port_read(port, buf, 2, 30);
    pty.send({8});
    ASSERT_TRUE(eventually([&] { return pty.queued() >= 1; }));
    port_purge(port);
    EXPECT_EQ(port_read(port, buf, 1, 30), 0) << "everything went, without a line";
    // The mask is global, so it is put back for the rest of this test and for those after it.
    log_port_mask = 0xFF;
    EXPECT_EQ(log(), purged);

    // With the ring empty, the bytes found in the device's queue do get a line, unlike the 04 05
    // above.
    pty.send({6});  // only in the device's queue: its own purge line
    ASSERT_TRUE(eventually([&] { return pty.queued() == 1; }));
    port_purge(port);
    EXPECT_EQ(log(), purged + to_cp866("\n STAMP Очистка буфера порта 1<> 06 \n"));
}

TEST_F(SerialPort, VanishedDeviceFailsReadsAndReportsWritesOnce) {
    pty.hang_up();
    std::uint8_t buf[4] = {1, 2, 3, 4};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_read(port, buf, 4, 5000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a hung-up line must not wait out the time-out";
    port_write(port, buf, 4);
    port_write(port, buf, 2);
    // Both writes fail, but the loss of the device is told to the operator only once; the log
    // below has an error line for each.
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_EQ(diagnostics()[0], "[" + pty.path + "] Потеря подключенного usb-порта");
    const std::string t = log();
    // 5 is EIO, what Linux gives for a write to a hung-up terminal. The failed read has no line,
    // and each write is still logged after its error.
    const std::string err = to_cp866("\r\n STAMP Ошибка записи в порт 1<> (код 5)");
    EXPECT_EQ(t, to_cp866("\r\nВход в программу\r\n") + err + to_cp866("\n\n STAMP Запись (порт 1)-> 01 02 03 04 \n") +
                     err + to_cp866("\n\n STAMP Запись (порт 1)-> 01 02 \n"));
}

TEST(Rings, WrapAndFill) {
    Ring r;
    ASSERT_TRUE(r.allocate());
    std::vector<std::uint8_t> in(9999), out(9999);
    // The pattern repeats only every 256 bytes, so a run shifted by a few places would not compare
    // equal.
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::uint8_t(i * 7);
    // Moves the ring's position on by 6000 while leaving it empty, so the 9999 bytes put next have
    // to run over its end.
    r.put(in.data(), 6000);
    EXPECT_EQ(r.take(out.data(), 6000), 6000);
    r.put(in.data(), 9999);  // wraps
    EXPECT_EQ(r.fill(), 9999);
    // Asking for more than is there gives what there is: 9999 of 20000.
    EXPECT_EQ(r.take(out.data(), 20000), 9999);
    EXPECT_EQ(in, out);
    EXPECT_LT(r.head.load(), kRingSize);

    // A writer that runs ahead of the reader stores what fits, and the
    // bytes not yet read stay as they were.
    EXPECT_EQ(r.put(in.data(), 9000), 9000);
    EXPECT_EQ(r.put(in.data() + 9000, 999), 999);
    EXPECT_EQ(r.put(in.data(), 10), 0) << "full";
    EXPECT_EQ(r.take(out.data(), 3), 3);
    EXPECT_EQ(r.put(in.data(), 10), 3);
    EXPECT_EQ(r.fill(), 9999);
    EXPECT_EQ(r.take(out.data(), 9996), 9996);
    // Three bytes were taken before, so the 9996 read here must be in[3] to in[9998]; the 3 put
    // last are still in the ring.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 9996, in.begin() + 3)) << "nothing overwritten";
    r.release();
}
