/*
 * Checks the table of port numbers and the errors the port layer reports, with no real serial
 * device. The fixture starts the layer and closes every slot before and after a test, so a test in
 * it can count on number 1 being handed out first. The test of an open before the start stands
 * outside the fixture because it needs a layer nobody has initialised. The tests of device names
 * and error texts at the end call plain functions and open no port.
 */
#include "port.h"
#include "port_slot.h"
#include "serial_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

// Must run before anything starts the layer (ctest runs each test alone).
TEST(PortTableFirst, OpenBeforeStartReturns9) {
    // 77 is a marker: this refusal must leave the caller's variable untouched.
    PortNumber n = 77;
    EXPECT_EQ(port_open(&n, "STUB"), NotInitialised);
    EXPECT_EQ(n, 77);
}

namespace {
class PortTable : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        port_system_init();
        // Starting the layer again keeps ports that are already open, so the slots have to be
        // emptied one by one.
        for (PortNumber n = 1; n <= kPortCount; ++n) port_close(n);
    }
    void TearDown() override {
        for (PortNumber n = 1; n <= kPortCount; ++n) port_close(n);
    }
};
}  // namespace

TEST_F(PortTable, LowestFreeSlotAndFullTable) {
    PortNumber n = 0;
    // The i-th open must give number i, which fills the table from 1 to kPortCount in order.
    for (int i = 1; i <= kPortCount; ++i) {
        ASSERT_EQ(port_open(&n, "STUB"), PortOk);
        EXPECT_EQ(n, i);
    }
    n = 99;
    EXPECT_EQ(port_open(&n, "STUB"), BadPortNumber);
    EXPECT_EQ(port_open(&n, ""), BadPortNumber) << "a full table reports 1 before an empty name";
    EXPECT_EQ(n, 99);
    // Slot 1 is freed first and slot 5 last, yet the next two opens must give 1 and then 5: the
    // lowest free number wins, not the one freed most recently.
    EXPECT_EQ(port_close(1), 1);
    EXPECT_EQ(port_close(5), 1);
    ASSERT_EQ(port_open(&n, "STUB"), PortOk);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(port_open(&n, "STUB"), PortOk);
    EXPECT_EQ(n, 5);
}

TEST_F(PortTable, NamesRefused) {
    PortNumber n = 42;
    EXPECT_EQ(port_open(&n, ""), BadParameters);
    EXPECT_EQ(port_open(&n, nullptr), BadParameters);
    diagnostics_capture();
    diagnostics_clear();
    // A TCP server with a list of peers too long for a name: refused, and said.
    std::string long_list = "TCPS_5000@";
    while (long_list.size() <= 100) long_list += "10.0.0.1,";
    // The loop ends at 109 characters (10 for the prefix and 11 peers of 9 each); dropping the
    // last comma leaves 108, still over the limit of 99.
    long_list.pop_back();
    EXPECT_EQ(port_open(&n, long_list.c_str()), BadParameters);
    // The capture was cleared after the two empty names, so the single message belongs to the long
    // list.
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_NE(diagnostics()[0].find("Имя порта длиннее 99 знаков"), std::string::npos) << diagnostics()[0];
    EXPECT_EQ(port_open(&n, std::string(100, 'A').c_str()), BadParameters);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(port_kind(1), -1) << "a refused open leaves the slot free";
    // 99 characters still fit (and name a device that does not exist).
    EXPECT_EQ(port_open(&n, std::string(99, 'A').c_str()), PortNotOpen);
    // An open that got as far as the device sets the number to 0, while the names refused before
    // that left it at 42.
    EXPECT_EQ(n, 0);
}

TEST_F(PortTable, CloseIsHarmlessForAnyNumber) {
    // SetUp has closed the whole table, so none of these is an open port; numbers outside the
    // table must give the same 1 as free slots.
    for (PortNumber n : {PortNumber(0), PortNumber(1), PortNumber(32), PortNumber(33), PortNumber(65535)})
        EXPECT_EQ(port_close(n), 1);
}

TEST_F(PortTable, SecondInitKeepsTheTable) {
    PortNumber n = 0;
    ASSERT_EQ(port_open(&n, "STUB"), PortOk);
    port_system_init();
    // A second start that reset the table would give -1 here, the kind of a free slot.
    EXPECT_EQ(port_kind(n), Stub);
}

TEST_F(PortTable, StubDoesNothing) {
    PortNumber n = 0;
    ASSERT_EQ(port_open(&n, "STUB"), PortOk);
    std::uint8_t buf[4] = {};
    EXPECT_EQ(port_read(n, buf, 4, 10), 0);
    EXPECT_EQ(port_read_nowait(n, buf, 1), 0);
    EXPECT_EQ(port_avail(n), 0);
    // Nothing is ever pending on a stub, so a caller waiting for the transmitter to empty goes
    // straight on.
    EXPECT_EQ(port_tx_empty(n), 1);
    port_write(n, buf, 4);
    port_purge(n);
    // The settings are accepted but not stored: baud is still 0 at the end of the test.
    EXPECT_EQ(port_set_params(n, 9600, 8, 'N', 1), PortOk);
    port_set_transceiver(n, 3);
    EXPECT_EQ(port_set_lines(n, 3), 0);
    EXPECT_EQ(port_clear_lines(n, 3), 0);
    EXPECT_EQ(port_slot(n)->transceiver, 3);
    EXPECT_EQ(port_slot(n)->baud, 0u) << "nothing but the transceiver type is remembered";
}

TEST_F(PortTable, NumberZeroDoesNothing) {
    std::uint8_t buf[2] = {};
    // Unlike a stub, number 0 refuses settings; the reads, line calls and transmitter state answer
    // just as a stub's do.
    EXPECT_EQ(port_set_params(0, 9600, 8, 'N', 1), PortNotOpen);
    EXPECT_EQ(port_set_lines(0, 3), 0);
    EXPECT_EQ(port_clear_lines(0, 3), 0);
    EXPECT_EQ(port_read(0, buf, 2, 10), 0);
    EXPECT_EQ(port_avail(0), 0);
    EXPECT_EQ(port_tx_empty(0), 1);
    port_write(0, buf, 2);
    port_purge(0);
}

TEST(SerialPath, NamesMapToDevices) {
    // COMn in either case becomes ttyS(n-1), so COM12 gives ttyS11. COM0 has no predecessor and
    // COM1x has a trailing letter, so both are taken as plain names under /dev. A name that is
    // already a full path stays as it is.
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},   {"COM12", "/dev/ttyS11"},  {"com3", "/dev/ttyS2"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/7", "/dev/pts/7"}, {"COM0", "/dev/COM0"},
        {"COM1x", "/dev/COM1x"},  {"serial/by-id/x", "/dev/serial/by-id/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(serial_device_path(c.name), c.path) << c.name;
}

TEST(SerialErrors, OperatingSystemCodesAndTheirTexts) {
    EXPECT_EQ(serial_open_error(ENOENT), PortNotOpen);
    EXPECT_EQ(serial_open_error(ENXIO), PortNotOpen);
    EXPECT_EQ(serial_open_error(EBUSY), PortBusy);
    EXPECT_EQ(serial_open_error(EACCES), PortAccessDenied);
    // ENOTTY has no failure of its own, so the system's code is carried through whole.
    EXPECT_EQ(serial_open_error(ENOTTY), port_system_failure(ENOTTY));
    EXPECT_EQ(port_error_text(PortNotOpen), "Порт не открыт");
    EXPECT_EQ(port_error_text(PortBusy), "Порт занят");
    EXPECT_NE(port_error_text(PortAccessDenied).find("dialout"), std::string::npos);
    // The system's errors in the operator's language, whatever the C
    // library's locale; one without a text of ours keeps its number and name.
    EXPECT_EQ(port_error_text(port_system_failure(ENOTTY)), "Ошибка открытия порта: это не последовательный порт");
    EXPECT_EQ(port_error_text(port_system_failure(EPROTO)), "Ошибка открытия порта: системная ошибка 71 (EPROTO)");
    // A kernel call a service's system call filter refuses.
    EXPECT_EQ(port_system_error_text(EPERM), "действие не разрешено");
}

// The layer's own failures and the system's errno values are apart: an errno
// that happens to equal a failure's old number is still the system's error,
// and no failure is told as a bare code.
TEST(SerialErrors, TheLayersFailuresAreApartFromTheSystems) {
    for (int err : {EPERM, ENOENT, ESRCH, EINTR, EIO, EBADF, EACCES})
        for (PortError own : {BadPortNumber, PortNotOpen, BadParameters, BadParameterValues, PortBusy, NotInitialised,
                              PortAccessDenied})
            EXPECT_NE(port_system_failure(err), own) << err;
    // The first three failures carry no errno; the last two do, and the socket row shows its
    // meaning being appended to the text in words.
    const struct {
        PortError error;
        const char* says;
    } cases[] = {
        {{PortFailure::UsbOpenRefused}, "Преобразователь USB не открылся"},
        {{PortFailure::UsbNoAnswer}, "не ответил на запрос о себе"},
        {{PortFailure::UsbNoSuchChannel}, "нет такого канала"},
        {port_failure(PortFailure::SocketFailed, EADDRINUSE), "Сокет порта не подготовлен: адрес уже занят другой программой"},
        {port_failure(PortFailure::SettingsRefused, EINVAL), "Недопустимые значения параметров: "},
    };
    for (const auto& c : cases) {
        const std::string text = port_error_text(c.error);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("код"), std::string::npos) << text;
        EXPECT_EQ(text.find("-1"), std::string::npos) << text;
    }
}
