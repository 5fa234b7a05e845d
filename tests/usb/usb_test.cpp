// USB converter ports through the simulated converter library, loaded by the
// real dlopen path (LD_LIBRARY_PATH points at build/sim/usb for this program).
#include "moment_wait.h"
#include "port.h"
#include "port_discovery.h"
#include "port_slot.h"
#include "test_support.h"
#include "ticks.h"
#include "traffic_log.h"
#include "usb_binding.h"
#include "usb_port.h"
#include "usb_requests.h"
#include "clock_alignment.h"
#include "frame.h"
#include "utrk_device.h"
#include "process.h"
#include <cstring>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace {
using namespace std::chrono_literals;


class Usb : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<PortNumber> opened;
    // The simulated converters, before anything loads the library.
    void simulate(const std::string& devices) {
        setenv("CLOCK_SIM_USB", devices.c_str(), 1);
        setenv("CLOCK_SIM_USB_LOG", dir.file("requests.log").c_str(), 1);
        setenv("CLOCK_SIM_USB_CONTROL", dir.file("control").c_str(), 1);
        write_file(dir.file("control"), "");
        port_system_init();
        log_port_mask = 0xFF;
        diagnostics_capture();
        diagnostics_clear();
    }
    void TearDown() override {
        for (PortNumber n : opened) port_close(n);
    }
    PortError open(const char* name, PortNumber& n) {
        PortError r = port_open(&n, name);
        if (r == PortOk) opened.push_back(n);
        return r;
    }
    void control(const std::string& line) {
        std::ofstream f(dir.file("control"), std::ios::app);
        f << line << "\n";
    }
    // Logged requests with the given code, as "VALUE INDEX" pairs.
    std::vector<std::string> requests(int code) {
        std::vector<std::string> out;
        char want[8];
        std::snprintf(want, sizeof want, " %02X ", code);
        for (const auto& line : lines_of(read_file(dir.file("requests.log")))) {
            std::smatch m;
            static const std::regex re(R"(^\d+ [0-9A-F]{2} ([0-9A-F]{2}) ([0-9A-F]{4}) ([0-9A-F]{4}) \d+ -> -?\d+$)");
            if (std::regex_match(line, m, re) && std::stoi(m[1], nullptr, 16) == code)
                out.push_back(std::string(m[2]) + " " + std::string(m[3]));
        }
        return out;
    }
};
}  // namespace

TEST(UsbStrings, DescriptorToText) {
    struct Case {
        Bytes reply;
        int received;
        const char* text;
    } cases[] = {
        {{8, 3, 'A', 0, 'b', 0, '7', 0}, 8, "Ab7"},
        {{8, 3, 0x27, 0x04, 'x', 0, 0xE9, 0}, 8, "?x\xE9"},  // a Cyrillic unit, then an 8-bit one
        {{8, 2, 'A', 0, 'B', 0, 'C', 0}, 8, ""},             // not a string descriptor
        {{8, 3, 'A', 0, 'B', 0, 'C', 0}, 6, "AB"},           // the length byte is cut to what came
        {{8}, 1, ""},
        {{7, 3, 'A', 0, 'B', 0, 'C'}, 7, "AB"},
    };
    for (const Case& c : cases) {
        char buf[16] = {'z'};
        const int n = usb_string_from_descriptor(c.reply.data(), c.received, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, int(std::strlen(c.text)));
    }
    char small[3];
    const Bytes long_reply = {10, 3, 'a', 0, 'b', 0, 'c', 0, 'd', 0};
    EXPECT_EQ(usb_string_from_descriptor(long_reply.data(), 10, small, sizeof small), 2);
    EXPECT_STREQ(small, "ab");
}

TEST(UsbRequests, TransmitCodesAndFormats) {
    EXPECT_EQ(usb_tx_request(0, 1), 0x30);
    EXPECT_EQ(usb_tx_request(1, 1), 0x31);
    EXPECT_EQ(usb_tx_request(0, 2), 0x38);
    EXPECT_EQ(usb_tx_request(1, 3), 0x35);
    EXPECT_EQ(usb_tx_request(0, 4), 0x32);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 1; n <= 4; ++n) EXPECT_EQ(usb_tx_bytes(usb_tx_request(ch, n)), n);
    EXPECT_EQ(usb_divisor(16000000, 9600), 103);
    EXPECT_EQ(usb_divisor(16000000, 4800), 207);
    EXPECT_EQ(usb_divisor(16000000, 0), 207);
    EXPECT_EQ(usb_divisor(16000000, 115200), 7);
    EXPECT_TRUE(usb_speed_possible(16000000, 1000000));
    EXPECT_FALSE(usb_speed_possible(16000000, 1000001)) << "the divisor would be 0 less one";
    EXPECT_TRUE(usb_speed_possible(16000000, 16));
    EXPECT_FALSE(usb_speed_possible(16000000, 15)) << "the divisor would not fit in 16 bits";
    EXPECT_EQ(usb_format_bits(8, 'N', 1), 0x00);
    EXPECT_EQ(usb_format_bits(7, 'E', 2), 0x13);
    EXPECT_EQ(usb_format_bits(8, 'Z', 1), 0x08);
    EXPECT_EQ(usb_format_bits(8, 'S', 1), 0x08);
    EXPECT_EQ(usb_format_bits(8, 'M', 1), 0x06);
    EXPECT_EQ(usb_format_bits(8, 'q', 1), 0x00);
}

TEST(UsbBinding, GuardsBeforeTheLibraryIsLoaded) {
    EXPECT_FALSE(usb_library_loaded());
    EXPECT_EQ(usb_open_g(nullptr), nullptr);
    EXPECT_EQ(usb_close_g(nullptr), -2);
    EXPECT_EQ(usb_control_msg_g(nullptr, 0, 0, 0, 0, nullptr, 0, 0), -2);
    EXPECT_EQ(usb_get_string_simple_g(nullptr, 1, nullptr, 0), -2);
    EXPECT_EQ(usb_find_busses_g(), -2);
    EXPECT_EQ(usb_get_busses_g(), nullptr);
    char buf[8];
    EXPECT_EQ(usb_read_string(nullptr, 1, buf, 8), -2) << "the fallback's guard answers too";
}

TEST_F(Usb, LibraryResolvesItsNamesOnce) {
    simulate("");
    usb_library_load();
    ASSERT_TRUE(usb_library_present());
    EXPECT_NE(usb_entry(0), nullptr);      // usb_open
    EXPECT_NE(usb_entry(3), nullptr);      // usb_get_string_simple
    EXPECT_EQ(usb_entry(18), nullptr);     // usb_reset_ex: Windows only
    EXPECT_EQ(usb_reset_ex_g(nullptr, 3), -2);
    EXPECT_EQ(usb_library_load(), 1);
}

TEST_F(Usb, SingleChannelConverterExchangesWithItsController) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    EXPECT_EQ(port_kind(n), UsbConverter);
    EXPECT_EQ(port_slot(n)->usb.crystal_hz, 16000000u);
    EXPECT_EQ(port_slot(n)->usb.device_serial, 705u);
    EXPECT_EQ(port_slot(n)->usb.sub_port, 0);
    ASSERT_EQ(port_set_params(n, 0, 8, 'N', 1), PortOk);
    EXPECT_EQ(port_slot(n)->baud, 4800u) << "0 becomes 4800 and is remembered so";
    EXPECT_EQ(requests(USB_REQ_SET_DIVISOR), std::vector<std::string>{"0000 00CF"});
    EXPECT_EQ(requests(USB_REQ_SET_FORMAT), std::vector<std::string>{"0000 0000"});

    RunningTable dev(n);
    dev.address = 17;
    EXPECT_EQ(dev.SetSound(true), Ok);
    std::uint8_t raw[7];
    EXPECT_EQ(dev.ReadClockRaw(raw), Ok);
    EXPECT_EQ(dev.SetBrightness(9), BadParameter);

    // A speed its crystal cannot make is refused, and nothing is sent for it.
    const size_t divisors = requests(USB_REQ_SET_DIVISOR).size();
    EXPECT_EQ(port_set_params(n, 2000000, 8, 'N', 1), BadParameterValues);
    EXPECT_EQ(requests(USB_REQ_SET_DIVISOR).size(), divisors);
    EXPECT_EQ(port_slot(n)->baud, 4800u) << "the speed in force stays";
}

// A data read that brings fewer bytes than asked for: only those count,
// and the controller's refusal arrives as it is, not as a made-up "done".
TEST_F(Usb, ShortReadsInventNoBytes) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    ASSERT_EQ(port_set_params(n, 4800, 8, 'N', 1), PortOk);
    RunningTable dev(n);
    dev.address = 17;
    control("short 705 3");
    EXPECT_EQ(dev.SetBrightness(9), BadParameter);
    control("short 705 5");
    std::uint8_t raw[7];
    EXPECT_EQ(dev.ReadClockRaw(raw), Ok) << "every byte of the reply, each once";
    EXPECT_EQ(dev.SetSound(true), Ok);
}

TEST_F(Usb, TransmitRequestsCarryUpToFourBytes) {
    simulate("serial=705,channels=2");
    PortNumber a = 0, b = 0;
    ASSERT_EQ(open("U_705_1", a), PortOk);
    ASSERT_EQ(open("U_705_2", b), PortOk);
    EXPECT_EQ(port_slot(b)->usb.sub_port, 1);
    const Bytes five = {1, 2, 3, 4, 5};
    port_write(a, five.data(), 5);
    const Bytes two = {0x41, 0x42};
    port_write(b, two.data(), 2);
    ASSERT_TRUE(eventually([&] { return port_tx_empty(a) && port_tx_empty(b) && requests(0x39).size() == 1; }));
    EXPECT_EQ(requests(0x32), std::vector<std::string>{"0201 0403"});
    EXPECT_EQ(requests(0x30), std::vector<std::string>{"0005 0000"});
    EXPECT_EQ(requests(0x39), std::vector<std::string>{"4241 0000"});
}

TEST_F(Usb, ReceivedBytesAreFetchedEightAtATime) {
    Pty line;
    simulate("serial=705,ch1=pty:" + line.path);
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    // The service thread has taken the slot over: it asks for counts.
    ASSERT_TRUE(eventually([&] { return !requests(USB_REQ_RX_COUNT).empty(); }));
    line.send(Bytes(20, 0x7E));
    std::uint8_t got[20];
    ASSERT_EQ(port_read(n, got, 20, 2000), 1);
    std::vector<std::string> fetches;
    for (const auto& r : requests(USB_REQ_RX_DATA)) fetches.push_back(r.substr(0, 2));
    EXPECT_EQ(fetches, (std::vector<std::string>{"08", "08", "04"}));
    // Bytes that come after the deadline wait in the ring for the purge.
    EXPECT_EQ(port_read(n, got, 1, 50), 0);
    line.send({0x01});
    ASSERT_TRUE(eventually([&] { return port_avail(n) == 1; }));
    port_purge(n);
    EXPECT_EQ(port_avail(n), 0);
}

// A converter with more channels than there can be is refused as a whole,
// not served past its two channels.
TEST_F(Usb, ChannelCountOutOfRangeSimulatesNothing) {
    simulate("serial=705,channels=3");
    PortNumber n = 0;
    EXPECT_EQ(open("U_705_3", n), PortNotOpen);
    EXPECT_EQ(open("U_705", n), PortNotOpen);
}

TEST_F(Usb, ChannelNamesAndMissingDevices) {
    simulate("serial=705;serial=706,channels=2;serial=707,manufacturer=Somebody Else;serial=708,info=0");
    struct Case {
        const char* name;
        PortError result;
        const char* text;  // expected diagnostic, if any
    } cases[] = {
        {"U_705_2", {PortFailure::UsbNoSuchChannel}, "порт 'U_705_2' - устройство имеет меньше (1) портов"},
        {"U_705_0", {PortFailure::UsbNoSuchChannel}, "порт 'U_705_0' - устройство имеет меньше (1) портов"},
        {"U_0705", PortOk, nullptr},
        {"U_706_2", PortOk, nullptr},
        {"U_706_3", {PortFailure::UsbNoSuchChannel}, "порт 'U_706_3' - устройство имеет меньше (2) портов"},
        {"U_707", PortNotOpen, nullptr},
        {"U_708", {PortFailure::UsbNoAnswer}, "VID: 16C0, ошибка получения частоты кварца"},
        {"U_999", PortNotOpen, nullptr},
    };
    for (const Case& c : cases) {
        diagnostics_clear();
        PortNumber n = 77;
        EXPECT_EQ(open(c.name, n), c.result) << c.name;
        if (c.result != PortOk) {
            EXPECT_EQ(n, 77) << "a failed converter open leaves the number";
        }
        if (c.text)
            EXPECT_EQ(diagnostics(), std::vector<std::string>{c.text}) << c.name;
        else
            EXPECT_TRUE(diagnostics().empty()) << c.name;
    }
}

TEST_F(Usb, RestartAfter101FailedRequestsAppliesTheSettingsAgain) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    ASSERT_EQ(port_set_params(n, 9600, 7, 'E', 2), PortOk);
    control("unplug 705");  // the handle dies with it
    ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() > 100; }));
    control("plug 705");  // applied at the next call into the library
    EXPECT_EQ(port_avail(n), 0);
    ASSERT_FALSE(diagnostics().empty());
    EXPECT_EQ(diagnostics().front(), "port_avail: порт #1, превышен счетчик ошибок USB - устройство отключено?");
    EXPECT_EQ(diagnostics().size(), 1u);
    EXPECT_EQ(port_kind(n), UsbConverter);
    EXPECT_EQ(port_slot(n)->usb.errors.load(), 0u);
    EXPECT_EQ(requests(USB_REQ_SET_DIVISOR), (std::vector<std::string>{"0000 0067", "0000 0067"}))
        << "the speed is set again";
    EXPECT_EQ(requests(USB_REQ_SET_FORMAT), (std::vector<std::string>{"0000 0013", "0000 0013"}));
    // The controller behind runs at 4800 8N1: with 9600 7E2 the bytes are garbled.
    RunningTable dev(n);
    dev.address = 17;
    EXPECT_NE(dev.SetSound(true), Ok);
    ASSERT_EQ(port_set_params(n, 4800, 8, 'N', 1), PortOk);
    EXPECT_EQ(dev.SetSound(true), Ok);
}

// Sporadic errors do not add up to a restart: a success starts the count of
// failed requests again.
TEST_F(Usb, CountOfFailuresStartsAgainAfterASuccess) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    for (int burst = 0; burst < 3; ++burst) {
        control("fail 705 60");
        ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() >= 60; })) << burst;
        ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() == 0; })) << "a success resets it";
    }
    EXPECT_EQ(port_avail(n), 0);
    EXPECT_TRUE(diagnostics().empty()) << "180 failures in all, never 101 in a row: no restart";
    RunningTable dev(n);
    dev.address = 17;
    EXPECT_EQ(dev.SetSound(true), Ok);
}

// A read whose time-out spans the wrap of either counter ends on time.
TEST_F(Usb, ReadTimeOutAcrossTheWraps) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    expect_read_times_out_across_the_wraps(n);
}

TEST_F(Usb, ConverterThatStopsAnsweringIsNotRestarted) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    control("fail 705 always");
    ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() > 100; }));
    EXPECT_EQ(port_avail(n), 0);
    ASSERT_EQ(diagnostics().size(), 3u);
    EXPECT_EQ(diagnostics()[1], "usb_open VID: 16C0, ошибка получения текстового названия производителя");
    EXPECT_EQ(diagnostics()[2], "port_avail: порт #1, не удалось перезапустить USB-устройство");
    EXPECT_EQ(port_kind(n), Serial);
    std::uint8_t b;
    EXPECT_EQ(port_read(n, &b, 1, 50), 0);
}

TEST_F(Usb, UnpluggedConverterComesBackOrStaysDead) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    port_set_params(n, 4800, 8, 'N', 1);
    control("unplug 705");
    ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() > 100; }));
    control("plug 705");  // applied at the next call into the library
    EXPECT_EQ(port_avail(n), 0);
    EXPECT_EQ(port_kind(n), UsbConverter) << "plugged in again: found and opened anew";
    RunningTable dev(n);
    dev.address = 17;
    EXPECT_EQ(dev.SetSound(true), Ok);

    control("unplug 705");
    ASSERT_TRUE(eventually([&] { return port_slot(n)->usb.errors.load() > 100; }));
    diagnostics_clear();
    EXPECT_EQ(port_avail(n), 0);
    EXPECT_EQ(diagnostics().back(), "port_avail: порт #1, не удалось перезапустить USB-устройство");
    EXPECT_EQ(port_kind(n), Serial) << "a slot without a device";
    EXPECT_EQ(dev.SetSound(true), ReplyTimeout) << "reads on it fail";
    EXPECT_EQ(port_close(n), 1);
    opened.clear();
    control("plug 705");  // applied at the next call into the library
    PortNumber again = 0;
    EXPECT_EQ(open("U_705", again), PortNotOpen) << "the device lists are rebuilt only by a restart";
}

TEST_F(Usb, CloseWhileTheThreadServesTheSlot) {
    simulate("serial=705,channels=2");
    for (int round = 0; round < 20; ++round) {
        PortNumber a = 0, b = 0;
        ASSERT_EQ(port_open(&a, "U_705_1"), PortOk);
        ASSERT_EQ(port_open(&b, "U_705_2"), PortOk);
        const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
        port_write(a, frame.data(), 4);
        port_write(b, frame.data(), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        port_close(a);
        port_close(b);
    }
    PortNumber n = 0;
    ASSERT_EQ(open("U_705_1", n), PortOk);
    RunningTable dev(n);
    dev.address = 17;
    // The replies to the frames of the closed ports may still come in: they
    // are not taken for this one, and once they are through it works.
    EXPECT_TRUE(eventually([&] { return dev.SetSound(true) == Ok; }));
}

// Once a park returns, the thread runs no phase until the resume: the slot's
// plain fields may change under it (ThreadSanitizer sees any overlap), and
// exchanges still work between the parks.
TEST_F(Usb, ParkAndResumeInATightLoop) {
    // The writer outruns any line by far: the converter passes the bytes at
    // once, so that the backlog does not outlast the test.
    simulate("serial=705,paced=0");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    PortSlot& s = *port_slot(n);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
        while (!done.load()) {
            port_write(n, frame.data(), 4);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 300; ++round) {
        usb_service_park();
        EXPECT_EQ(usb_service_state.load(), 0xFF) << "parked, round " << round;
        void* handle = s.usb.handle;  // what the thread reads in every phase
        s.usb.handle = nullptr;
        s.usb.sub_port = std::int8_t(round & 1);
        s.usb.sub_port = 0;
        s.usb.handle = handle;
        usb_service_resume();
        if (round % 50 == 0) std::this_thread::sleep_for(2ms);
    }
    done = true;
    traffic.join();
    port_purge(n);
    RunningTable dev(n);
    dev.address = 17;
    EXPECT_TRUE(eventually([&] { return dev.SetSound(true) == Ok; }));
}

// With no converter open the service thread is not even started, and after
// the last close it sleeps.
TEST_F(Usb, ServiceThreadSleepsWithoutConverters) {
    simulate("serial=705");
    EXPECT_EQ(usb_service_state.load(), 0xFF);
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    EXPECT_TRUE(eventually([] { return usb_service_state.load() != 0xFF; })) << "serving";
    port_close(n);
    opened.clear();
    EXPECT_TRUE(eventually([] { return usb_service_state.load() == 0xFF; })) << "asleep";
}

namespace {
// A /sys/class/tty fixture: names with a device link, UART types, the console.
struct TtyTree {
    TempDir dir;
    std::string root = dir.file("tty");
    TtyTree() { mkdir(root.c_str(), 0755); }
    void add(const std::string& name, const char* type = nullptr, bool device = true) {
        const std::string d = root + "/" + name;
        mkdir(d.c_str(), 0755);
        if (device) mkdir((d + "/device").c_str(), 0755);
        if (type) write_file(d + "/type", std::string(type) + "\n");
    }
};

std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (int i = 0; i < present_port_count; ++i) out.push_back(present_ports[i]);
    return out;
}
}  // namespace

TEST_F(Usb, DiscoveryListsSerialPortsThenConverters) {
    simulate("serial=705");
    TtyTree t;
    t.add("ttyS9", "4");
    t.add("ttyS1", "4");
    t.add("ttyS0", "4");
    t.add("ttyS2", "0");  // phantom
    t.add("ttyS3", "4");  // the console
    t.add("tty0", nullptr, false);
    t.add("ttyUSB0");
    t.add("console", nullptr, false);
    write_file(t.root + "/console/active", "ttyS3 tty0\n");
    port_discovery_set_root(t.root);
    port_enumerate();
    EXPECT_EQ(listed(), (std::vector<std::string>{"COM1", "COM2", "COM10", "U_705", "ttyUSB0"}));
    EXPECT_TRUE(port_exists("com2"));
    EXPECT_TRUE(port_exists("u_705"));
    EXPECT_FALSE(port_exists("COM3"));
    EXPECT_TRUE(port_exists("")) << "empty entries take part";
}

TEST_F(Usb, DiscoveryOfConverterVariants) {
    simulate("serial=705,channels=2;serial=800,info=0;serial=801,channels=0;serial=802,manufacturer=Other");
    TtyTree t;
    port_discovery_set_root(t.root);
    port_enumerate();
    EXPECT_EQ(listed(), (std::vector<std::string>{"U_4294967295", "U_705_1", "U_705_2"}));
}

TEST_F(Usb, DiscoveryFullOfSerialPortsLeavesUsbAlone) {
    simulate("serial=705,channels=2");
    TtyTree t;
    for (int i = 0; i < 15; ++i) t.add("ttyS" + std::to_string(i), "4");
    port_discovery_set_root(t.root);
    port_enumerate();
    EXPECT_EQ(present_port_count, 16);
    EXPECT_EQ(listed().back(), "U_705_1") << "one entry was left: only the first channel";

}

TEST_F(Usb, MoreThanSixteenPortsKeepsTheFirstInNaturalOrder) {
    simulate("serial=705");
    TtyTree t;
    for (int i = 0; i < 12; ++i) t.add("ttyS" + std::to_string(i), "4");
    t.add("ttyUSB0");
    t.add("ttyUSB10");
    t.add("ttyUSB2");
    t.add("ttyUSB11");
    t.add("ttyUSB3");
    port_discovery_set_root(t.root);
    port_enumerate();
    EXPECT_EQ(listed(), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                                  "COM9", "COM10", "COM11", "COM12", "ttyUSB0", "ttyUSB10",
                                                  "ttyUSB2", "ttyUSB3"}))
        << "kept: ttyS0-11, then ttyUSB0, 2, 3, 10; shown in the list's own order";
}

TEST_F(Usb, SixteenSerialPortsAndTheLibraryIsNotLoaded) {
    simulate("serial=705");
    TtyTree t;
    for (int i = 0; i < 16; ++i) t.add("ttyS" + std::to_string(i), "4");
    port_discovery_set_root(t.root);
    port_enumerate();
    EXPECT_EQ(present_port_count, 16);
    EXPECT_FALSE(usb_library_loaded());
    EXPECT_EQ(listed().front(), "COM1");
    EXPECT_EQ(listed().back(), "COM16");
    EXPECT_FALSE(port_exists("")) << "no empty entry is left";
}

TEST(UsbDiscoverySort, ComNumbersThenCharacterCodes) {
    EXPECT_LT(port_name_compare("COM2", "COM10"), 0);
    EXPECT_EQ(port_name_compare("COM3", "COM03"), 0);
    EXPECT_LT(port_name_compare("COM10", "U_705"), 0);
    EXPECT_LT(port_name_compare("U_705", "ttyUSB0"), 0);
    EXPECT_GT(port_name_compare("com1", "COM2"), 0) << "case matters";
}

// Each listed port says what it is: a USB serial adapter its product and
// stable name, a COM port its device, a converter's channel its serial
// number and channel. A port that fails to open as missing is told apart
// from the ones that are there.
TEST_F(Usb, DiscoveryDescribesEachPortAndAdvisesOnMissingOnes) {
    simulate("serial=705,channels=2,product=RS485 Twin");
    TtyTree t;
    t.add("ttyS0", "4");
    // /sys/class/tty/ttyUSB0/device leads into the USB device's folder,
    // whose product and maker are two levels up.
    const std::string usb = t.dir.file("devices/usb1/1-1");
    for (const std::string& d : {t.dir.file("devices"), t.dir.file("devices/usb1"), usb, usb + "/1-1:1.0",
                                 usb + "/1-1:1.0/ttyUSB0"})
        mkdir(d.c_str(), 0755);
    write_file(usb + "/product", "FT232R USB UART\n");
    write_file(usb + "/manufacturer", "FTDI\n");
    mkdir((t.root + "/ttyUSB0").c_str(), 0755);
    ASSERT_EQ(symlink((usb + "/1-1:1.0/ttyUSB0").c_str(), (t.root + "/ttyUSB0/device").c_str()), 0);
    const std::string by_id = t.dir.file("by-id");
    mkdir(by_id.c_str(), 0755);
    const std::string stable = by_id + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    ASSERT_EQ(symlink("../../ttyUSB0", stable.c_str()), 0);
    ASSERT_EQ(symlink("../../ttyUSB7", (by_id + "/usb-Other-if00-port0").c_str()), 0);
    // A device whose product string carries a terminal's escape sequence
    // and bytes that are not UTF-8: shown harmless.
    const std::string evil = t.dir.file("devices/usb1/1-2");
    for (const std::string& d : {evil, evil + "/1-2:1.0"}) mkdir(d.c_str(), 0755);
    write_file(evil + "/product", "\x1b]0;owned\x07" "Cable \xff\xfe\xd0\x96\n");
    mkdir((t.root + "/ttyACM0").c_str(), 0755);
    ASSERT_EQ(symlink((evil + "/1-2:1.0").c_str(), (t.root + "/ttyACM0/device").c_str()), 0);
    port_discovery_set_root(t.root, by_id);
    port_enumerate();
    ASSERT_EQ(listed(), (std::vector<std::string>{"COM1", "U_705_1", "U_705_2", "ttyACM0", "ttyUSB0"}));
    EXPECT_STREQ(port_description("ttyACM0"), "?]0;owned?Cable ??\xd0\x96, /dev/ttyACM0");
    EXPECT_STREQ(port_description("COM1"), "/dev/ttyS0");
    EXPECT_EQ(port_description("ttyUSB0"), "FTDI FT232R USB UART, /dev/ttyUSB0, " + stable);
    EXPECT_STREQ(port_description("U_705_2"), "преобразователь RS485 Twin, серийный номер 705, канал 2 из 2");
    EXPECT_STREQ(port_description("ttyUSB7"), "") << "not in the list";

    const std::pair<const char*, const char*> advice[] = {
        {"U_705_3", "у преобразователя 705 нет такого канала; его каналы: U_705_1, U_705_2"},
        {"U_706", "преобразователь 706 не найден; найдены: COM1, U_705_1, U_705_2, ttyACM0, ttyUSB0"},
        {"ttyUSB9", "порта ttyUSB9 нет в системе; найдены: COM1, U_705_1, U_705_2, ttyACM0, ttyUSB0"},
        {"/dev/ttyUSB9", "устройства /dev/ttyUSB9 нет в системе; найдены: COM1, U_705_1, U_705_2, ttyACM0, ttyUSB0"},
        {"TCPC_127.0.0.1:1", ""},
        {"STUB", ""},
    };
    for (const auto& [name, text] : advice) EXPECT_EQ(port_absent_advice(name), text) << name;
    port_discovery_set_root("/sys/class/tty");
}

// clockctl ports: one port a line, name first; --json one array; none found
// is said, and is no failure.
TEST_F(Usb, ClockctlPortsListsWhatDiscoveryFinds) {
    struct Case {
        const char* devices;
        std::vector<std::string> lines;  // text form, with the serial ports of this machine left out
        std::string json_part;
    } cases[] = {
        {"serial=705,channels=2;serial=800",
         {"U_705_1  преобразователь USB-RS485, серийный номер 705, канал 1 из 2",
          "U_705_2  преобразователь USB-RS485, серийный номер 705, канал 2 из 2",
          "U_800  преобразователь USB-RS485, серийный номер 800"},
         R"({"name":"U_800","description":"преобразователь USB-RS485, серийный номер 800"}])"},
        {"channels=0", {}, "["},
    };
    for (const Case& c : cases) {
        simulate(c.devices);
        const ProcessResult text = run_process({program("clockctl"), "ports"}, dir.path);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        std::vector<std::string> converters;
        // The column of the descriptions follows the longest name present.
        for (const std::string& line : lines_of(text.out))
            if (line.rfind("U_", 0) == 0) converters.push_back(std::regex_replace(line, std::regex("  +"), "  "));
        EXPECT_EQ(converters, c.lines);
        if (text.out.empty()) {
            EXPECT_NE(text.err.find("не найдено ни последовательного порта, ни преобразователя USB-RS485"), std::string::npos);
        }
        const ProcessResult json = run_process({program("clockctl"), "ports", "--json"}, dir.path);
        EXPECT_EQ(json.exit_code, 0);
        ASSERT_FALSE(json.out.empty());
        EXPECT_EQ(json.out.front(), '[');
        EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
        EXPECT_NE(json.out.find(c.json_part), std::string::npos) << json.out;
    }
}

TEST(UsbDiscoveryNames, LongNamesAreCut) {
    TempDir dir;
    const std::string root = dir.file("tty");
    mkdir(root.c_str(), 0755);
    mkdir((root + "/ttyLONGNAME_0123456789abcdef").c_str(), 0755);
    mkdir((root + "/ttyLONGNAME_0123456789abcdef/device").c_str(), 0755);
    setenv("CLOCK_SIM_USB", "channels=0", 1);
    port_discovery_set_root(root);
    port_enumerate();
    ASSERT_EQ(present_port_count, 1);
    EXPECT_STREQ(present_ports[0], "ttyLONGNAME_0123456");
}

// The simulated converter's UART: bytes leave at the line's pace behind a
// small transmit buffer, and replies come back at the same pace.
TEST_F(Usb, TheConverterPacesItsLine) {
    struct Case {
        const char* devices;
        double min_drain_ms;  // 40 bytes, less what the buffer and the last block hold
        double min_exchange_ms;
    } cases[] = {
        {"serial=705,txbuf=4", (40 - 4 - 4) * 10.0 / 4.8, 12 * 10.0 / 4.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        simulate(c.devices);
        PortNumber n = 0;
        ASSERT_EQ(open("U_705", n), PortOk);
        ASSERT_EQ(port_set_params(n, 4800, 8, 'N', 1), PortOk);
        const Bytes noise(40, 0x7E);  // no frame header: the controller ignores it
        auto start = std::chrono::steady_clock::now();
        port_write(n, noise.data(), int(noise.size()));
        ASSERT_TRUE(eventually([&] { return port_tx_empty(n) != 0; }));
        const double drain_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(drain_ms, c.min_drain_ms);

        RunningTable dev(n);
        dev.address = 17;
        std::uint8_t raw[7];
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.ReadClockRaw(raw), Ok);  // 4 bytes out, 8 back
        const double exchange_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(exchange_ms, c.min_exchange_ms);
    }
}

TEST_F(Usb, UnpacedConverterStillAnswers) {
    simulate("serial=705,paced=0,txbuf=1");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    RunningTable dev(n);
    dev.address = 17;
    std::uint8_t raw[7];
    EXPECT_EQ(dev.ReadClockRaw(raw), Ok);
}

// A timed write: the service thread hands the first block over at its
// moment, and says when it did; a moment already gone sends nothing.
TEST_F(Usb, TimedWriteLeavesAtItsMomentOrNotAtAll) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    Bytes request = {0x60, 0x11, 0x61, 0x00};  // a clock read
    request[3] = frame_checksum(request.data(), 3);
    size_t kept = 0;
    for (int i = 0; i < 5; ++i) {
        // Any phase of the service cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * i % 11));
        const std::int64_t at = mono_us() + 60000 + 3000 * i;
        const int r = port_write_at(n, request.data(), 4, at);
        ASSERT_GE(r, 0);
        if (r == 0) continue;  // a PC so busy that the thread woke too late: nothing went out
        ++kept;
        std::int64_t moment = 0;
        std::int32_t spread = -1;
        ASSERT_EQ(port_last_write_moment(n, &moment, &spread), 1);
        EXPECT_GE(moment, at);
        EXPECT_LE(moment - at, kWriteAtLateUs) << "handed over late";
        EXPECT_GE(spread, 0);
        std::uint8_t reply[8];
        EXPECT_EQ(port_read(n, reply, 8, 500), 1);
    }
    const size_t sent = requests(usb_tx_request(0, 4)).size();
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(sent, kept);
    EXPECT_EQ(port_write_at(n, request.data(), 4, mono_us() - 2000), 0);
    // Bytes written after it leave after anything it could have queued.
    port_write(n, request.data(), 4);
    ASSERT_TRUE(eventually([&] { return requests(usb_tx_request(0, 4)).size() > sent; }));
    EXPECT_EQ(requests(usb_tx_request(0, 4)).size(), sent + 1) << "a missed moment sends nothing";
}

// The moment was ahead when the frame was handed to the service thread, but
// the thread was held up (a slow request on the bus) until it had passed:
// the frame is not sent late, and the caller hears so.
TEST_F(Usb, ServiceThreadHeldUpPastTheMomentSendsNothing) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    Bytes request = {0x60, 0x11, 0x61, 0x00};
    request[3] = frame_checksum(request.data(), 3);
    const size_t sent = requests(usb_tx_request(0, 4)).size();
    control("stall 705 200");
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("requests.log")).find("705 stalled 200 ms") != std::string::npos; }));
    EXPECT_EQ(port_write_at(n, request.data(), 4, mono_us() + 20000), 0) << "refused, not sent late";
    EXPECT_EQ(requests(usb_tx_request(0, 4)).size(), sent);
}

// Unplugged while a timed set waits for its moment: a failed set, never a
// success at some other moment.
TEST_F(Usb, ConverterUnpluggedBeforeTheMomentFailsTheSet) {
    simulate("serial=705");
    PortNumber n = 0;
    ASSERT_EQ(open("U_705", n), PortOk);
    RunningTable dev(n);
    dev.address = 17;
    dev.write_clock_quiet_ms = 100;
    const LineTiming timing = line_timing(n, 4800, 8, 'N', 1);
    // The moment is at least 40 ms after the quiet time: unplug in between.
    std::thread unplug([&] {
        std::this_thread::sleep_for(115ms);
        control("unplug 705");
    });
    const DeviceResult r = WriteClockAligned(dev, timing);
    unplug.join();
    EXPECT_NE(r, Ok);
    EXPECT_NE(r, kSentLate) << "the refusal stays inside the timing code";
}
