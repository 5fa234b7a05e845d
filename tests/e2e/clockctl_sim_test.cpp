// clockctl against clock-sim on a pseudo-terminal: the bytes on the wire,
// the printed lines, the exit status and port.out.
#include "cp866.h"
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <chrono>
#include <regex>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {
// Runs clockctl as a child process against a clock-sim child, joined by a pseudo-terminal link in
// a temporary folder. A test calls start() first, then ctl() for the exit status and printed
// lines, and frames() for the bytes that reached the simulator. The two programs share files in
// dir: line is the port and frames.txt the record of requests. clockctl runs inside dir, so
// com.ini and port.out belong to that folder too. Further start() calls replace the simulator
// while the files in dir stay.
class ClockctlSim : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so it is destroyed before it: the simulator's handle goes while the
    // folder with its link and frames file still exists.
    std::unique_ptr<SimProcess> sim;
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--pty", dir.file("line"), "--frames", dir.file("frames.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
        // 17 is 0x11, the address byte seen in the expected requests (60 11 ...). A failed ASSERT
        // in a helper returns from start() alone, so the calling test would still run on and fail
        // again at its own checks.
        ASSERT_NE(sim->first_line().find("контроллер 17"), std::string::npos) << sim->first_line();
    }
    ProcessResult ctl(std::vector<std::string> args) {
        // The port goes in front of whatever the test passes, so a test can put further options
        // such as --address before the command word.
        args.insert(args.begin(), {program("clockctl"), "--port", dir.file("line")});
        return run_process(args, dir.path);
    }
    // The request bytes the simulator received, one string per request.
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            // A record is two decimal numbers, the bytes in hex and an optional note after " ; ".
            // Just the bytes are captured, so "60 11 11 9A" compares directly with the tables
            // below; lines of another shape are skipped.
            static const std::regex re(R"(^\d+ \d+ ([0-9A-F ]+?)( ; .*)?$)");
            if (std::regex_match(line, m, re)) out.push_back(m[1]);
        }
        // Reading also empties the record, so the next call returns just the requests sent since
        // this one. Counts such as 8, 8 and 32 in SeriesCommands depend on that. A test that
        // ignores the frames of one command gets them mixed into its next call.
        truncate(dir.file("frames.txt").c_str(), 0);
        return out;
    }
};

// One command line, the requests it must put on the wire in order, and its complete standard
// output line by line.
struct CommandCase {
    std::vector<std::string> args;
    std::vector<std::string> wire;
    std::vector<std::string> lines;
};
}  // namespace

TEST_F(ClockctlSim, EveryCommandOnTheWireAndItsLines) {
    start();
    // Small arguments travel inside the command code: brightness 6 is 56, timezone 3 is 73, offset
    // channel 2 is C2 with the value 07 as a byte of its own. Channels 1 and 3 are bits 0 and 2,
    // hence 05. Decimal digits of a time go as hex digits, so 59 minutes is byte 59. "channels
    // write" and "set-baud" share code 30 and differ in what follows. The rows share one
    // simulator, so the order matters: "channels read" expects the 05 written by the row before
    // it.
    const CommandCase cases[] = {
        {{"sound", "on"}, {"60 11 11 9A"}, {"Звук вкл..", "Успешно.."}},
        {{"sound", "off"}, {"60 11 10 98"}, {"Звук выкл..", "Успешно.."}},
        {{"server", "on"}, {"60 11 12 9C"}, {"Сервер вкл..", "Успешно.."}},
        {{"server", "off"}, {"60 11 13 9E"}, {"Сервер выкл..", "Успешно.."}},
        {{"polarity", "inverse"}, {"60 11 15 92"}, {"Инверсный выход..", "Успешно.."}},
        {{"polarity", "direct"}, {"60 11 14 90"}, {"Прямой выход..", "Успешно.."}},
        {{"timezone", "3"}, {"60 11 73 5E"}, {"Задать часовой пояс", "Успешно.."}},
        {{"brightness", "6"}, {"60 11 56 14"}, {"Задать яркость..", "Успешно!"}},
        {{"channels", "write", "1,3"}, {"60 11 30 D8 05"}, {"Каналы запись", "Успешно"}},
        {{"channels", "read"}, {"60 11 31 DA"}, {"Каналы чтение", "Успешно", "0x05 1,3"}},
        {{"offset", "write", "2", "7"}, {"60 11 C2 3D 07"}, {"Запись смещения", "Успешно.."}},
        {{"offset", "write", "all", "off"}, {"60 11 C0 39 00"}, {"Запись смещения", "Успешно.."}},
        {{"set-time", "--at", "2023-12-31 23:59:58"},
         {"60 11 60 78 23 59 58 01 31 12 23 A4"},
         {"Запись времени успешно!"}},
        {{"signed-value", "-12"}, {"60 11 62 7C FF 12 00 00 00 00 00 84"}, {"Передача значения..", "Успешно.."}},
        {{"set-baud", "9600"}, {"60 11 30 D8 02 FB"}, {"Смена скорости контроллера..", "Успешно.."}},
    };
    for (const CommandCase& c : cases) {
        ProcessResult r = ctl(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << r.err;
        EXPECT_EQ(lines_of(r.out), c.lines) << c.args[0];
        // Called in every round, also to clear the record: without it the next row would see this
        // row's request in front of its own.
        EXPECT_EQ(frames(), c.wire) << c.args[0];
    }
}

TEST_F(ClockctlSim, SeriesCommands) {
    start();
    // "all" with a value becomes one write per channel, C1 to C8, unlike "all off" in the table
    // above, which is a single frame with C0. The offsets written here are what "offset read" must
    // return further down.
    ProcessResult r = ctl({"offset", "write", "all", "5"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"Запись смещения"}) << "eight writes and no success line";
    std::vector<std::string> f = frames();
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0].substr(0, 8), "60 11 C1");
    EXPECT_EQ(f[7].substr(0, 8), "60 11 C8");
    // Every byte takes three characters, so position 12 is the fifth byte, the value. The fourth
    // is stepped over because it changes with the channel.
    EXPECT_EQ(f[7].substr(12), "05");

    r = ctl({"offset", "read"});
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> expected;
    // The +5 comes from the eight writes above, held by the same simulator; a fresh one reports 0,
    // as the --drop case in FailuresOfTheController shows.
    for (int ch = 1; ch <= 8; ++ch) expected.push_back("Канал " + std::to_string(ch) + " поправка: +5");
    expected.insert(expected.begin(), "Чтение смещения");
    EXPECT_EQ(lines_of(r.out), expected) << "the announcement first, then each offset as it comes";
    EXPECT_EQ(frames().size(), 8u);

    r = ctl({"eeprom"});
    ASSERT_EQ(r.exit_code, 0);
    const auto lines = lines_of(r.out);
    // One announcement and 32 cells, so cell n stands on line n + 1. The size is asserted first
    // because the checks below index up to 32.
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "EEPROM чтение");
    // Cells are printed in hex: cell 0 holds 11, the controller's address 17.
    EXPECT_EQ(lines[1], " 0:11");
    EXPECT_EQ(lines[7], " 6: 3");
    EXPECT_EQ(lines[32], "31:FF");
    EXPECT_EQ(frames().size(), 32u);

    r = ctl({"identity"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out).back(), "Адрес 17 (11), идентификатор 11 01 14");
    // The request carries F0 where the others carry the address, so it can be sent without knowing
    // it; the reply supplies the 17. F0 is 240, the first value that set-address refuses.
    EXPECT_EQ(frames(), std::vector<std::string>{"60 F0 21 7D"});
}

TEST_F(ClockctlSim, ReadTimeAfterSetTime) {
    start();
    ASSERT_EQ(ctl({"set-time", "--at", "2024-03-05 09:07:03"}).exit_code, 0);
    ProcessResult r = ctl({"read-time"});
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(lines_of(r.out).size(), 2u);
    EXPECT_EQ(lines_of(r.out)[0], "Время чтение");
    // The simulated clock runs on from the set, so seconds 3 to 9 are accepted, which leaves a
    // slow machine about six seconds between the two commands. Fields are printed without leading
    // zeros: 09:07:03 on 2024-03-05 reads 9:7:3 and 5.3.24.
    EXPECT_TRUE(std::regex_match(lines_of(r.out)[1], std::regex("Успешно 9:7:[3-9]  5\\.3\\.24"))) << r.out;
}

// Changes the address in one simulator and looks for it in a second one that shares only the state
// file.
TEST_F(ClockctlSim, StateAndAddressCarryOver) {
    start({"--state", dir.file("state.ini")});
    ASSERT_EQ(ctl({"set-address", "0x20"}).exit_code, 0);
    // The second byte is still the old address 11, since the controller listens there until the
    // command is done; the new address 20 follows as data. The 20 in third place is the command
    // code.
    EXPECT_EQ(frames(), std::vector<std::string>{"60 11 20 F8 20 BF"});
    EXPECT_EQ(ctl({"sound", "on"}).exit_code, 1) << "17 is gone";
    EXPECT_EQ(ctl({"--address", "32", "sound", "on"}).exit_code, 0);
    // Stopped before the restart because both simulators use the same link path and state file.
    sim->stop();
    // Address 17 is passed on purpose against the saved 0x20: if the option won, the request to
    // 0x20 would get no answer and exit with 1.
    start({"--state", dir.file("state.ini"), "--address", "17"});
    EXPECT_EQ(ctl({"--address", "0x20", "channels", "read"}).exit_code, 0) << "the saved address wins";
}

// The faults are options of the simulator, so every row starts its own. The whole output is
// compared, which fixes how commands differ: sound, eeprom, read-time and the offset series print
// "Ошибка.." before the cause, brightness and identity print the cause alone, and set-time has no
// announcement either. With --drop 3 the two channels already read stay printed and the series
// ends at the third.
TEST_F(ClockctlSim, FailuresOfTheController) {
    struct Case {
        std::vector<std::string> sim_args;
        std::vector<std::string> cmd;
        std::vector<std::string> lines;
    } cases[] = {
        // A failed command says "Ошибка..", then its cause, as the set does.
        {{"--status", "0xFE"}, {"sound", "on"}, {"Звук вкл..", "Ошибка..", "неверный параметр в команде"}},
        {{"--status", "0xFF"}, {"brightness", "5"}, {"Задать яркость..", "Контроллер вернул ошибку"}},
        {{"--status", "0xFE"}, {"set-time"}, {"неверный параметр в команде"}},
        {{"--silent"}, {"brightness", "5"}, {"Задать яркость..", "Таймаут при приеме (нет ответа)"}},
        {{"--silent"}, {"eeprom"}, {"EEPROM чтение", "Ошибка..", "Таймаут при приеме (нет ответа)"}},
        {{"--silent"}, {"read-time"}, {"Время чтение", "Ошибка..", "Таймаут при приеме (нет ответа)"}},
        {{"--silent"}, {"set-time"}, {"Таймаут при приеме (нет ответа)"}},
        {{"--bad-checksum"}, {"read-time"}, {"Время чтение", "Ошибка..", "Ошибка контрольной суммы"}},
        {{"--bad-checksum"}, {"identity"}, {"Чтение идентификатора..", "Ошибка контрольной суммы"}},
        {{"--drop", "3"}, {"offset", "read"}, {"Чтение смещения", "Канал 1 поправка: 0", "Канал 2 поправка: 0", "Ошибка..",
                                           "Таймаут при приеме (нет ответа)"}},
        {{"--clock-stands"}, {"check-time", "--samples", "0"}, {"Часы контроллера стоят: секунда не меняется"}},
        // Reads that no running clock can give are no measurement, however fine.
        {{"--clock-jumps", "3"}, {"check-time"},
         {"Показания часов контроллера не согласуются: часы скачут, измерение не сделано"}},
        {{"--clock-jumps", "-2"}, {"check-time"},
         {"Показания часов контроллера не согласуются: часы скачут, измерение не сделано"}},
        // A jump of one second looks like the change of the second itself.
        {{"--clock-jumps", "1"}, {"check-time"},
         {"Показания часов контроллера не согласуются: часы скачут, измерение не сделано"}},
        {{"--clock-jumps", "-1"}, {"check-time"},
         {"Показания часов контроллера не согласуются: часы скачут, измерение не сделано"}},
    };
    for (const Case& c : cases) {
        start(c.sim_args);
        ProcessResult r = ctl(c.cmd);
        EXPECT_EQ(r.exit_code, 1) << c.cmd[0];
        EXPECT_EQ(lines_of(r.out), c.lines) << c.cmd[0] << " " << c.sim_args[0];
        // Ends this simulator before the next round starts another on the same link and frames
        // file.
        sim->stop();
    }
}

// A controller that does not answer: what to check is said once, with the
// address asked; an answer that is wrong gets no such hint.
TEST_F(ClockctlSim, SilenceSaysWhatToCheck) {
    start({"--silent"});
    // Address 18 instead of the usual 17 proves that the hint names the address asked for and not
    // a fixed one.
    ProcessResult r = ctl({"--address", "18", "read-time"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("clockctl: нет ответа от адреса 18: проверьте адрес, скорость и линию; 'clockctl scan' "
                         "покажет, кто отвечает\n"),
              std::string::npos)
        << r.err;
    sim->stop();
    // Here the controller does answer, so the command fails with the same exit status 1 but must
    // not claim silence.
    start({"--bad-checksum"});
    r = ctl({"read-time"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("нет ответа"), std::string::npos) << r.err;
    sim->stop();
}

// Two-wire transceivers work whether the adapter echoes what it sends or not.
TEST_F(ClockctlSim, TwoWireTypesOnLinesWithAndWithoutEcho) {
    for (bool echo : {true, false}) {
        start(echo ? std::vector<std::string>{"--echo"} : std::vector<std::string>{});
        for (const char* type : {"1", "2", "3", "4"}) {
            // One single request, one clock read and one series of 32. A series is the harder
            // case: an echo left unread after one request would be taken for the reply to the
            // next.
            for (std::vector<std::string> cmd : {std::vector<std::string>{"channels", "read"}, {"read-time"}, {"eeprom"}}) {
                // Two words go in front, so the command name moves to cmd[2], the index used in
                // the failure message.
                cmd.insert(cmd.begin(), {"--transceiver", type});
                const ProcessResult r = ctl(cmd);
                EXPECT_EQ(r.exit_code, 0) << (echo ? "echo" : "no echo") << ", type " << type << ", " << cmd[2]
                                          << r.out;
            }
        }
        if (echo) {
            // The counter-check that the line really echoes: with type 0 the request's own bytes
            // come back where the reply is expected, and the command fails. Without it, a
            // simulator that ignored --echo would pass all the rounds above.
            EXPECT_EQ(ctl({"--transceiver", "0", "channels", "read"}).exit_code, 1)
                << "type 0 leaves echo suppression to the converter";
        }
        sim->stop();
    }
}

// The kernel's RS-485 mode on a line whose driver has none (a pseudo-terminal):
// refused at open, naming the mode and the types that fit, nothing sent.
TEST_F(ClockctlSim, KernelRs485ModeOnALineWithoutItIsRefused) {
    start();
    const ProcessResult r = ctl({"--transceiver", "8", "read-time"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("RS-485"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1-4, 6, 7"), std::string::npos) << r.err;
    // The same line with another type, so the exit status 3 above came from the mode and not from
    // a missing port.
    EXPECT_EQ(ctl({"--transceiver", "0", "read-time"}).exit_code, 0) << "the line itself works";
}

// Stray bytes (a PC killed mid-request, noise) are dropped once the line has
// been quiet, so the very next request is answered.
TEST_F(ClockctlSim, StrayBytesDoNotSwallowTheNextRequest) {
    start();
    // Three torn frames of different lengths. The last, 60 11 61, is a clock read without its
    // fourth byte; if it were kept, the leading 60 of the next request would be taken for that
    // byte and the request lost.
    for (const Bytes& stray : {Bytes{0x60, 0x17, 0x60}, Bytes{0x60}, Bytes{0x60, 0x11, 0x61}}) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        const int fd = open(dir.file("line").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, stray.data(), stray.size()), ssize_t(stray.size()));
        close(fd);
        // Once the line has been quiet the simulator drops the torn frame.
        ASSERT_TRUE(eventually([&] { return read_file(dir.file("frames.txt")).find("bytes of a torn frame") != std::string::npos; }))
            << hex(stray);
        // Removes the torn-frame note, or the wait in the next round would be satisfied by this
        // round's note and the request could go out while the stray bytes are still held.
        truncate(dir.file("frames.txt").c_str(), 0);
        const ProcessResult r = ctl({"sound", "on"});
        EXPECT_EQ(r.exit_code, 0) << "after " << hex(stray);
    }
}

TEST_F(ClockctlSim, TrafficLogOfAnExchange) {
    start();
    ASSERT_EQ(ctl({"sound", "on"}).exit_code, 0);
    // Time stamps differ from run to run and are replaced by STAMP; the rest must match byte for
    // byte, in code page 866 and with its uneven line ends. A request is one entry, and its reply,
    // here the single status byte 00, is another.
    EXPECT_EQ(log_without_stamps(read_file(dir.file("port.out"))),
              to_cp866("\r\nВход в программу\r\n\n\n STAMP Запись (порт 1)-> 60 11 11 9A \n"
                       "\n STAMP Чтение  порта 1<- 00 \n"));
}

TEST_F(ClockctlSim, PortSettingsFromComIni) {
    start();
    write_file(dir.file("com.ini"), dir.file("line") + " 0   9600 0 0 0 8 N 1\r\n");
    // Started directly because ctl() would add --port, and the point is that the name and speed
    // come from com.ini.
    ProcessResult r = run_process({program("clockctl"), "sound", "on"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("com.ini")), dir.file("line") + " 0   9600 0 0 0 8 N 1\r\n") << "never rewritten";

    // The line now ends after the second field, so the port has a name but no speed. The run with
    // --speed below shows that the option alone fills the gap.
    write_file(dir.file("com.ini"), dir.file("line") + " 0\r\n");
    r = run_process({program("clockctl"), "sound", "on"}, dir.path);
    EXPECT_EQ(r.exit_code, 3) << "no speed: the port is open but not ready";
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{"COM-порт закрыт"});
    r = run_process({program("clockctl"), "--speed", "4800", "sound", "on"}, dir.path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Exit status 2 stands for a command line that cannot be used, 3 for a port that cannot. The
// values lie just outside their range where there is one: channel 9 of 8, offset 24 of 23, address
// 240 of 239. Brightness 16 does not fit the one hex digit it has in the code (6 is sent as 56),
// and 0x1FF does not fit a byte. The usage rows name a port, so that a missing one cannot be the
// reason for the refusal.
TEST(Clockctl, UsageAndPortErrors) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"sound", "on"}, 3, "порт не задан"},
        {{"--port", "/dev/no-such-clock-port", "sound", "on"}, 3, "Порт не открыт"},
        {{"--port", "STUB", "channels", "write", "9,1"}, 2, "channels write"},
        {{"--port", "STUB", "brightness", "16"}, 2, "brightness"},
        {{"--port", "STUB", "brightness", "five"}, 2, "brightness"},
        {{"--port", "STUB", "offset", "write", "9", "1"}, 2, "канал от 1 до 8"},
        {{"--port", "STUB", "offset", "write", "1", "24"}, 2, "значение от 1 до 23"},
        {{"--port", "STUB", "set-address", "240"}, 2, "от 0 до 239"},
        {{"--port", "STUB", "set-baud", "2400"}, 2, "set-baud"},
        {{"--port", "STUB", "set-time", "--at", "2024-02-30 10:00:00"}, 2, "set-time --at"},
        {{"--port", "STUB", "--address", "0x1FF", "sound", "on"}, 2, "--address"},
        {{"--port", "STUB", "--parity", "X", "sound", "on"}, 2, "--parity"},
        {{"--port", "STUB"}, 2, "команда не указана"},
        {{"--port", "STUB", "reboot"}, 2, "неизвестная команда"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program("clockctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = run_process(argv, dir.path);
        EXPECT_EQ(r.exit_code, c.code) << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Checked after all the rows, so it covers the failed opens as well as the refused command
    // lines.
    EXPECT_FALSE(file_exists(dir.file("com.ini"))) << "clockctl never creates com.ini";
    EXPECT_EQ(run_process({program("clockctl"), "--help"}, dir.path).exit_code, 0);
    EXPECT_EQ(lines_of(run_process({program("clockctl"), "--version"}, dir.path).out).size(), 1u);
}

// Arguments that make no sense end with 2, and a link or socket that cannot be made with 3. A
// plain file at the --pty path is refused, not replaced by the link. Port 99999 is above the TCP
// limit of 65535.
TEST(ClockSim, RefusesWhatItCannotOpen) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"--pty", dir.file("plain")}, 3, "не символическая ссылка"},
        {{"--pty", dir.file("no/such/folder/line")}, 3, "не удалось создать"},
        {{"--listen", "127.0.0.1:99999"}, 2, "неверное значение --listen"},
        {{"--connect", "example.org:80"}, 2, "числовым адресом IPv4"},
        {{"--pty", "x", "--listen", "1"}, 2, "ровно один"},
        {{"--pty", "x", "--status", "0x12"}, 2, "--status"},
        {{"--frobnicate"}, 2, "неизвестный параметр"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program("clock-sim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The short limit matters if a case is wrongly accepted: the simulator would then start
        // serving and not end by itself.
        ProcessResult r = run_process(argv, dir.path, 5000);
        EXPECT_EQ(r.exit_code, c.code) << c.args[0];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // A port that another program holds.
    SimProcess first({"--listen", "127.0.0.1:0"});
    // Port 0 let the system choose a free port for the first simulator, so the test cannot collide
    // with other programs. The second asks for the number really taken, while the first is still
    // alive and holds it.
    ProcessResult r = run_process({program("clock-sim"), "--listen", "127.0.0.1:" + std::to_string(first.listen_port())},
                                  dir.path, 5000);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("не удалось слушать"), std::string::npos) << r.err;
}

// A paced line is never faster than the wire: a reply comes whole, its
// last byte no sooner than the request, the controller's delay and the
// reply take at the line's speed.
TEST(ClockSim, RepliesNoFasterThanTheWire) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "4800", "--delay", "20"});
    const int fd = ::open(dir.file("line").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // Raw mode passes the bytes as they are. In the default mode the terminal would hold the reply
    // back until a line end, echo it and translate some of its bytes.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    const std::uint8_t read_clock[] = {0x60, 0x11, 0x61, 0x7A};
    // Ten bits a byte on the wire (start, eight data, stop): 12 bytes are 120 bits, 25 ms at 4800
    // baud, and with the 20 ms delay the bound is 45 ms. It is only a lower bound, since a busy
    // machine can make a reply later but not sooner.
    const double wire_ms = (4 + 8) * 10 * 1000.0 / 4800 + 20;
    for (int round = 0; round < 3; ++round) {
        // Idle gaps of 0, 100 and 200 ms before the rounds: time the line stood idle must not be
        // credited to the next reply and make it early.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
        // Taken before the write, so the time measured includes the request's own way over the
        // wire.
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::write(fd, read_clock, sizeof read_clock), ssize_t(sizeof read_clock));
        std::size_t got = 0;
        // The reply may arrive in pieces. A timeout, an error or a closed line leaves the loop
        // with fewer than 8 bytes, and the check after it reports that instead of hanging. The
        // buffer is larger than a reply, so surplus bytes push the count past 8 and fail too.
        while (got < 8) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            std::uint8_t buf[16];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_EQ(got, 8u) << "round " << round;
        EXPECT_GE(took_ms, wire_ms) << "round " << round;
    }
    ::close(fd);
}

TEST(ClockctlUsb, ThroughTheSimulatedConverter) {
    TempDir dir;
    // The library path makes the loader find the simulated USB library first, so the unchanged
    // clockctl runs without hardware. The serial number 705 must agree with the port name U_705.
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + build_dir() + "/sim/usb", "CLOCK_SIM_USB=serial=705",
                                          "CLOCK_SIM_USB_LOG=" + dir.file("requests.log")};
    ProcessResult r = run_process({program("clockctl"), "--port", "U_705", "--speed", "4800", "sound", "on"}, dir.path,
                                  20000, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"Звук вкл..", "Успешно.."}));
    const std::string log = read_file(dir.file("requests.log"));
    EXPECT_NE(log.find("705 40 24 0000 00CF 0 -> 0"), std::string::npos) << "divisor 207 for 4800 baud";
    EXPECT_NE(log.find("705 40 25 0000 0000 0 -> 0"), std::string::npos) << "8N1";
    // The four bytes travel in two 16-bit fields, low byte first: 60 11 becomes 1160 and 11 9A
    // becomes 9A11.
    EXPECT_NE(log.find("705 C0 32 1160 9A11 0 -> 0"), std::string::npos) << "the request in one transmit of 4 bytes";
    EXPECT_EQ(log_without_stamps(read_file(dir.file("port.out"))),
              to_cp866("\r\nВход в программу\r\n\n\n STAMP Запись (порт 1)-> 60 11 11 9A \n"
                       "\n STAMP Чтение  порта 1<- 00 \n"));

    // The only simulated converter is 705, so 706 must end as a port that is not there, with its
    // name in the message.
    r = run_process({program("clockctl"), "--port", "U_706", "sound", "on"}, dir.path, 20000, env);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("U_706"), std::string::npos);
}

// A TCP peer behind the converter's channel that goes away: the requests fail
// (exit 1), never a signal; a controller listening there later is reached.
TEST(ClockctlUsb, VanishedTcpPeerBehindTheConverter) {
    TempDir dir;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    // The socket was bound to port 0; this reads back the number the system chose, which the
    // converter needs as its peer.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread closer([&] { close(accept(listener, nullptr, nullptr)); });  // takes the call, then hangs up
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + build_dir() + "/sim/usb",
                                          "CLOCK_SIM_USB=serial=705,ch1=tcp:" + peer};
    const ProcessResult r =
        run_process({program("clockctl"), "--port", "U_705", "--speed", "4800", "eeprom"}, dir.path, 30000, env);
    // The thread ends once the converter has connected, so the join also waits for that call. The
    // listener is closed after it because accept still uses the descriptor until then.
    closer.join();
    close(listener);
    // Writing to a connection the peer has closed raises SIGPIPE, which ends a process by default.
    // Status 1 shows that the lost peer became an ordinary command failure.
    EXPECT_EQ(r.exit_code, 1) << "not killed by SIGPIPE";
}

// The aligned set and check-time through the simulated converter at a slow
// and a fast line, from any phase of the service thread's cycle: the set
// lands on the PC's second, and check-time's error stays within what it
// states. The converter's log holds the truth: the offset the built-in
// controller recorded with each frame (in whole milliseconds).
TEST(ClockctlUsb, ClockTimingThroughTheConverter) {
    for (int baud : {4800, 115200}) {
        SCOPED_TRACE(baud);
        TempDir dir;
        // The converter's line speed is set to the one clockctl is given, as a mismatch would
        // garble the frames. The crystal value divides evenly by both speeds (14745600 / 115200 =
        // 128, / 4800 = 3072), so no rounding of the speed disturbs the timing.
        const std::vector<std::string> env = {
            "LD_LIBRARY_PATH=" + build_dir() + "/sim/usb",
            "CLOCK_SIM_USB=serial=705,crystal=14745600,line=" + std::to_string(baud) + "-8N1",
            "CLOCK_SIM_USB_LOG=" + dir.file("requests.log")};
        auto clockctl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {program("clockctl"), "--port", "U_705", "--speed", std::to_string(baud),
                                       "--traffic-log", "off"});
            return run_process(args, dir.path, 30000, env);
        };
        // Collects the offsets logged for frames with the given command code and then empties the
        // log, so the next call sees only newer frames. With code 60, the set-time command, one
        // run must give exactly one value.
        auto recorded = [&](const char* code) {
            std::vector<long long> out;
            const std::regex re(std::string("^705 frame 60 11 ") + code + R"( .* offset_ms=(-?\d+))");
            for (const auto& line : lines_of(read_file(dir.file("requests.log")))) {
                std::smatch m;
                if (std::regex_search(line, m, re)) out.push_back(std::stoll(m[1]));
            }
            truncate(dir.file("requests.log").c_str(), 0);
            return out;
        };
        for (int i = 0; i < 3; ++i) {
            // Pauses of 3, 10 and 17 ms shift the start against the service thread's cycle, so a
            // set that is right at one phase only does not pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * i));
            const ProcessResult r = clockctl({"set-time"});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            const auto sets = recorded("60");
            ASSERT_EQ(sets.size(), 1u);
            // Whole milliseconds, cut: an exact set reads 0 or -1. The old
            // fixed estimate of the pick-up left it 3 to 7 ms ahead. Under a
            // sanitizer the converter's service thread runs several times
            // slower and picks the frame up later than the estimate knows.
            EXPECT_LE(std::llabs(sets[0]), kSanitizedBuild ? 10 : 2) << "set " << i;
        }
        // A fresh controller runs with the PC (offset 0) in each process.
        const ProcessResult r = clockctl({"--json", "check-time", "--samples", "4"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::smatch m;
        // The two fields must stand next to each other in this order in the JSON; a field put
        // between them would fail here.
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("offset_ms":(-?[0-9.]+),"uncertainty_ms":([0-9.]+))")))
            << r.out;
        const double offset = std::stod(m[1]), stated = std::stod(m[2]);
        // The true offset is 0, so the measured value is itself the error. With 5.2 ms stated, up
        // to 6.2 ms is accepted.
        EXPECT_LE(std::abs(offset), stated + 1.0) << "the error is within what is stated (+1 ms of the truth's grain)";
        // A measurement that states little is a fault too (a lost pick-up
        // estimate states tens of ms); 4 reads through a busy PC's service
        // thread have been seen to state up to 5.2 ms at 4800 baud (more
        // under a sanitizer, which slows that thread several times).
        EXPECT_LT(stated, kSanitizedBuild ? 30.0 : 8.0) << r.out;
    }
}
