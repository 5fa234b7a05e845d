/*
 * Checks the port traffic log byte by byte, together with the cp866 conversion that builds the
 * expected text. The log calls append to port.out in the current directory, which TempDir
 * provides, and the tests read that file back. The open log and log_port_mask are shared by the
 * whole process, so a test closes the log, sets the mask and only then opens it again. Cases that
 * could block, or that need another user, run in a forked child that reports through its exit
 * status.
 */
#include "cp866.h"
#include "test_support.h"
#include "traffic_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
class TrafficLog : public ::testing::Test {
protected:
    // As a member it is made before SetUp and destroyed after TearDown, so the log is open only
    // while its folder exists.
    TempDir dir;
    void SetUp() override {
        log_close();
        // Port n is bit n-1, so 0xFF lets ports 1 to 8 through.
        log_port_mask = 0xFF;
        log_open();
    }
    void TearDown() override { log_close(); }
    // Reads while the log is still open, so a line has to be in the file by the time its log call
    // returns.
    std::string text() { return log_without_stamps(read_file(dir.file("port.out"))); }
};
}  // namespace

TEST(Cp866, ConvertsCyrillicAndMarksWhatItLacks) {
    const std::string word = to_cp866("Запись");
    EXPECT_EQ(hex(Bytes(word.begin(), word.end())), "87 A0 AF A8 E1 EC");
    EXPECT_EQ(to_cp866("port 1-> "), "port 1-> ");
    // The euro sign is three bytes in UTF-8 but one character, so it gives one question mark, not
    // three.
    EXPECT_EQ(to_cp866("a€b"), "a?b");
}

TEST_F(TrafficLog, EveryLineKindByteForByte) {
    const Bytes four = {0x01, 0x02, 0xAB, 0xFF};
    log_send(1, four.data(), 4);
    log_receive(1, four.data(), 2);
    log_purge(2, four.data(), 1);
    log_write_error(2, 5);
    log_send(3, nullptr, 0);
    // The first line comes from log_open itself. The error line has no line end of its own; the
    // breaks after it belong to the next send. A send of no bytes still gets its heading.
    const std::string expected = to_cp866(
        "\r\nВход в программу\r\n"
        "\n\n STAMP Запись (порт 1)-> 01 02 AB FF \n"
        "\n STAMP Чтение  порта 1<- 01 02 \n"
        "\n STAMP Очистка буфера порта 2<> 01 \n"
        "\r\n STAMP Ошибка записи в порт 2<> (код 5)"
        "\n\n STAMP Запись (порт 3)-> \n");
    EXPECT_EQ(text(), expected);
}

TEST_F(TrafficLog, StampIsLocalDayMonthYearAndMilliseconds) {
    const Bytes b = {0x42};
    log_send(1, b.data(), 1);
    const std::string raw = read_file(dir.file("port.out"));
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char day[16];
    strftime(day, sizeof day, "%d.%m.%y (", &t);
    EXPECT_NE(raw.find(std::string("\n\n ") + day), std::string::npos) << raw;
}

TEST_F(TrafficLog, MaskSelectsPorts) {
    const Bytes b = {0x11};
    log_send(9, b.data(), 1);
    // The mask is looked at on each call, without reopening: 0 silences errors as well, and 0x100
    // is bit 8, port 9, which 0xFF had left out.
    log_port_mask = 0;
    log_send(1, b.data(), 1);
    log_write_error(1, 2);
    log_port_mask = 0x100;
    log_receive(9, b.data(), 1);
    EXPECT_EQ(text(), to_cp866("\r\nВход в программу\r\n\n STAMP Чтение  порта 9<- 11 \n"));
}

TEST_F(TrafficLog, LongBlockAndAppendAcrossStarts) {
    Bytes big(5000, 0x5A);
    log_send(1, big.data(), int(big.size()));
    log_close();
    log_open();
    const std::string start = to_cp866("\r\nВход в программу\r\n");
    std::string hexes;
    for (int i = 0; i < 5000; ++i) hexes += "5A ";
    EXPECT_EQ(text(), start + to_cp866("\n\n STAMP Запись (порт 1)-> ") + hexes + "\n" + start);
}

TEST(TrafficLogReadOnly, NothingWrittenAndNothingFails) {
    // Root ignores directory permissions, so the check runs as nobody.
    TempDir dir;
    chmod(dir.path.c_str(), 0555);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Status 3
        // tells a failed switch from 1, a log that opened.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        log_close();
        log_port_mask = 0xFF;
        log_open();
        const Bytes b = {1};
        log_send(1, b.data(), 1);
        log_write_error(1, 5);
        _exit(log_is_open() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(file_exists(dir.file("port.out")));
    chmod(dir.path.c_str(), 0755);
}

// A FIFO as port.out: without a reader nothing is logged and nothing waits;
// with a reader that never reads, the lines that do not fit are dropped.
TEST(TrafficLogFifo, NeverBlocksTheProgram) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("port.out").c_str(), 0644), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(5);  // a blocked open ends the child by signal
        log_close();
        log_port_mask = 0xFF;
        log_open();
        const bool opened = log_is_open();
        const Bytes b(300, 0x55);
        for (int i = 0; i < 1000; ++i) log_send(1, b.data(), int(b.size()));
        _exit(opened ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "blocked on a FIFO without a reader";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no reader: no log";

    // Without O_NONBLOCK this open would itself wait for a writer. The descriptor stays open
    // during the second child, so that child finds a reader.
    const int reader = open(dir.file("port.out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    child = fork();
    if (child == 0) {
        alarm(5);
        log_close();
        log_port_mask = 0xFF;
        log_open();
        const Bytes b(300, 0x55);
        for (int i = 0; i < 1000; ++i) log_send(1, b.data(), int(b.size()));  // far more than a pipe holds
        // The log must still be open: a full pipe costs lines, not the log.
        _exit(log_is_open() ? 0 : 1);
    }
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "blocked on a FIFO whose reader does not read";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(reader);
}

// port.out is never written through a link: in a folder of another user the
// link could send the traffic, root's included, into any file.
TEST(TrafficLogLink, IsNotFollowed) {
    TempDir dir;
    diagnostics_capture();
    diagnostics_clear();
    write_file(dir.file("victim"), "precious\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("port.out").c_str()), 0);
    log_close();
    log_port_mask = 0xFF;
    log_open();
    EXPECT_FALSE(log_is_open());
    const Bytes b = {0x60, 0x11, 0x11, 0x9A};
    log_send(1, b.data(), 4);
    EXPECT_EQ(read_file(dir.file("victim")), "precious\n");
    ASSERT_FALSE(diagnostics().empty());
    EXPECT_NE(diagnostics()[0].find("port.out — символическая ссылка"), std::string::npos) << diagnostics()[0];
    log_close();
}
