// clockctl port and port set: the port set up without a window, round trips
// through com.ini, and a normal user opening the same port run after run.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace {
ProcessResult ctl(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), program("clockctl"));
    return run_process(args, dir.path);
}
}  // namespace

TEST(ClockctlPort, WhatPortSetWritesPortPrintsBack) {
    TempDir dir;
    struct Fields {
        std::vector<std::string> args;
        std::string printed;  // the lines after name=
    };
    const Fields fields[] = {
        {{}, "speed=4800\ndata-bits=8\nparity=N\nstop-bits=1\ntransceiver=0\ndtr=0\nrts=0\n"},
        {{"--speed", "115200", "--data-bits", "7", "--parity", "E", "--stop-bits", "2", "--transceiver", "5",
          "--dtr", "1", "--rts", "1"},
         "speed=115200\ndata-bits=7\nparity=E\nstop-bits=2\ntransceiver=5\ndtr=1\nrts=1\n"},
        {{"--speed", "110", "--parity", "S", "--transceiver", "7", "--dtr", "0"},
         "speed=110\ndata-bits=8\nparity=S\nstop-bits=1\ntransceiver=7\ndtr=0\nrts=0\n"},
        {{"--parity", "M", "--rts", "1"}, "speed=4800\ndata-bits=8\nparity=M\nstop-bits=1\ntransceiver=0\ndtr=0\nrts=1\n"},
        {{"--parity", "O", "--speed", "56000"},
         "speed=56000\ndata-bits=8\nparity=O\nstop-bits=1\ntransceiver=0\ndtr=0\nrts=0\n"},
    };
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_USB_RS485_Cable_FT";
    for (size_t len : {1, 4, 7, 12, 59, 60, 61, 78, 79, 80, 81, 98, 99}) {
        const std::string name = len > by_id.size() ? by_id + std::string(len - by_id.size(), '9')
                                                    : "ttyUSB" + std::string(len > 6 ? len - 6 : 0, '0');
        const std::string used = name.substr(0, len);
        const Fields& f = fields[len % std::size(fields)];
        unlink(dir.file("com.ini").c_str());
        std::vector<std::string> set = {"port", "set", used};
        set.insert(set.end(), f.args.begin(), f.args.end());
        const ProcessResult w = ctl(dir, set);
        ASSERT_EQ(w.exit_code, 0) << used << w.err;
        const ProcessResult r = ctl(dir, {"port"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "name=" + used + "\n" + f.printed + "file=" + dir.file("com.ini") + "\n") << "a name of " << len;
    }

    // Fields not given keep what entry 0 holds.
    write_file(dir.file("com.ini"), "COM3 0  19200 2 1 0 7 O 2\r\n");
    ASSERT_EQ(ctl(dir, {"port", "set", "COM4", "--rts", "1"}).exit_code, 0);
    EXPECT_EQ(read_file(dir.file("com.ini")), "COM4 0  19200 2 1 1 7 O 2\r\n");
    // Options of the command line show in the settings in effect, unsaved.
    EXPECT_EQ(ctl(dir, {"--speed", "9600", "port"}).out,
              "name=COM4\nspeed=9600\ndata-bits=7\nparity=O\nstop-bits=2\ntransceiver=2\ndtr=1\nrts=1\nfile=" +
                  dir.file("com.ini") + "\n");
}

// Without -C or --port, clockctl uses the com.ini of the folder it is run
// in and, where there is none, the one the window keeps in the user folder.
TEST(ClockctlPort, FindsTheWindowsComIniFromAnotherFolder) {
    TempDir dir;
    const std::string window_folder = dir.file("data/clock-setup");
    ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(window_folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("own").c_str(), 0755), 0);
    write_file(window_folder + "/com.ini", "COM3 0   9600 7 1 0 8 N 1\r\n");
    write_file(dir.file("own/com.ini"), "COM5 0  19200 0 0 0 8 N 1\r\n");
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.file("data")};
    auto run = [&](const std::string& folder, std::vector<std::string> args) {
        args.insert(args.begin(), program("clockctl"));
        return run_process(args, dir.file(folder), 20000, env);
    };

    ProcessResult r = run("home", {"port"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "name=COM3\nspeed=9600\ndata-bits=8\nparity=N\nstop-bits=1\ntransceiver=7\ndtr=1\nrts=0\nfile=" +
                         window_folder + "/com.ini\n");
    r = run("home", {"--verbose", "port"});
    EXPECT_NE(r.err.find("настройки порта: " + window_folder + "/com.ini"), std::string::npos) << r.err;

    // The folder's own file comes first; -C and --port keep to the folder.
    EXPECT_NE(run("own", {"port"}).out.find("name=COM5\n"), std::string::npos);
    r = run("home", {"-C", dir.file("home"), "port"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("com.ini нет"), std::string::npos) << r.err;
    EXPECT_EQ(run("home", {"--port", "COM9", "port"}).out.find("speed=9600"), std::string::npos)
        << "--port takes nothing from the window's file";

    // port set changes the file in use, the window's.
    r = run("home", {"port", "set", "COM4", "--speed", "4800"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(window_folder + "/com.ini"), "COM4 0   4800 7 1 0 8 N 1\r\n");
    EXPECT_FALSE(file_exists(dir.file("home/com.ini")));

    // Neither place has one: both are named.
    ASSERT_EQ(::unlink((window_folder + "/com.ini").c_str()), 0);
    for (const auto& args : {std::vector<std::string>{"port"}, std::vector<std::string>{"read-time"}}) {
        r = run("home", args);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.err.find("./com.ini, " + window_folder + "/com.ini"), std::string::npos) << r.err;
    }
}

TEST(ClockctlPort, ValuesTheDialogWouldNotOfferWriteNothing) {
    TempDir dir;
    write_file(dir.file("com.ini"), "COM3 0   9600 0 1 0 8 N 1\r\n");
    const std::vector<std::vector<std::string>> refused = {
        {"port", "set", "COM1", "--speed", "12345"},  {"port", "set", "COM1", "--data-bits", "6"},
        {"port", "set", "COM1", "--parity", "X"},     {"port", "set", "COM1", "--stop-bits", "3"},
        {"port", "set", "COM1", "--transceiver", "9"}, {"port", "set", "COM1", "--dtr", "2"},
        {"port", "set", "two words"},                 {"port", "set", std::string(100, 'x')},
        {"port", "set"},                              {"port", "set", "COM1", "extra"},
    };
    for (const auto& args : refused) {
        const ProcessResult r = ctl(dir, args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(read_file(dir.file("com.ini")), "COM3 0   9600 0 1 0 8 N 1\r\n");
}

// A com.ini value that no port can be set to is named with its field and
// line, and the port is not opened (exit 3); values the file format defines
// (the parity letter Z, a transceiver type above 7) are no such value.
TEST(ClockctlPort, ImpossibleValuesInComIniAreNamedAndNotUsed) {
    TempDir dir;
    struct Case {
        std::string line;
        std::vector<std::string> command;
        int exit_code;
        std::string said;  // on standard error ("" for nothing)
    } cases[] = {
        {"STUB 0  99999 0 0 0 8 N 1\r\n", {"port"}, 3, "com.ini, строка 1: скорость 99999 не задаётся порту"},
        {"STUB 0  99999 0 0 0 8 N 1\r\n", {"read-time"}, 3, "com.ini, строка 1: скорость 99999"},
        {"STUB 0   9600 0 0 0 9 N 1\r\n", {"read-time"}, 3, "com.ini, строка 1: бит данных 9: 7 или 8"},
        {"STUB 0   9600 0 0 0 9 N 7\r\n", {"eeprom"}, 3, "бит данных 9: 7 или 8; стоп-битов 7: 1 или 2"},
        {"STUB 0   9600 0 0 0 8 N 7\r\n", {"port", "set", "STUB"}, 3, "стоп-битов 7: 1 или 2; укажите верное значение"},
        {"STUB 0   9600 0 0 0 8 N 7\r\n", {"port", "set", "STUB", "--stop-bits", "2"}, 0, ""},
        {"STUB 0  99999 0 0 0 8 N 1\r\n", {"--speed", "4800", "port"}, 0, ""},
        {"STUB 0   9600 9 0 0 8 Z 2\r\n", {"port"}, 0, ""},
        {"", {"port"}, 3, "здесь порт не настроен: com.ini нет"},
    };
    for (const Case& c : cases) {
        unlink(dir.file("com.ini").c_str());
        if (!c.line.empty()) write_file(dir.file("com.ini"), c.line);
        const ProcessResult r = ctl(dir, c.command);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.line << r.err;
        if (c.said.empty()) {
            EXPECT_EQ(r.err, "") << c.line;
        } else {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        if (c.exit_code != 0) {
            EXPECT_EQ(r.out, "") << c.line;
        }
    }
}

// A port.out that cannot be written costs the log, not the command, and is
// said once: a folder in its place, or a link (never followed).
TEST(ClockctlPort, PortOutThatCannotBeWrittenIsSaidOnce) {
    for (const bool link : {false, true}) {
        TempDir dir;
        SimProcess sim({"--pty", dir.file("line")});
        if (link)
            ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("port.out").c_str()), 0);
        else
            ASSERT_EQ(mkdir(dir.file("port.out").c_str(), 0755), 0);
        const ProcessResult r = ctl(dir, {"--port", dir.file("line"), "--speed", "4800", "eeprom"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string said = "clockctl: port.out не записать в этой папке: ";
        EXPECT_EQ(r.err.find(said), 0u) << r.err;
        EXPECT_EQ(r.err.find(said, 1), std::string::npos) << "once: " << r.err;
        EXPECT_EQ(r.err.find("\n"), r.err.size() - 1) << r.err;
        if (link) {
            EXPECT_NE(r.err.find("символическая ссылка"), std::string::npos) << r.err;
        }
    }
}

// Runs again as a normal user: rights decide these.
TEST(ClockctlPortRights, SaveThatCannotBeDoneFailsAndKeepsTheFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
    TempDir dir;
    write_file(dir.file("com.ini"), "COM3 0   9600 0 1 0 8 N 1\r\n");
    chmod(dir.file("com.ini").c_str(), 0444);
    chmod(dir.path.c_str(), 0555);
    const ProcessResult r = ctl(dir, {"port", "set", "COM1"});
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("com.ini не сохранён: нет прав на доступ"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("com.ini")), "COM3 0   9600 0 1 0 8 N 1\r\n");
}

TEST(ClockctlPortRights, TheSamePortOpensRunAfterRun) {
    TempDir dir;
    SimProcess sim({"--pty", dir.file("line")});
    ASSERT_EQ(run_process({program("clockctl"), "port", "set", dir.file("line")}, dir.path).exit_code, 0);
    for (int run = 0; run < 3; ++run) {
        const ProcessResult r = ctl(dir, {"sound", "on"});
        EXPECT_EQ(r.exit_code, 0) << "run " << run << ": " << r.err;
    }
}

TEST(ClockctlPort, PortSetKeepsTheOtherEntries) {
    TempDir dir;
    const std::string others = "TCPS_5000 0 9600 0 0 0 8 N 1\r\n/dev/ttyUSB1 0   1200 3 1 1 7 E 2\r\n";
    write_file(dir.file("com.ini"), "COM7 0 1200\r\n" + others);
    const ProcessResult r = ctl(dir, {"port", "set", "COM2", "--speed", "9600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("com.ini")), "COM2 0   9600 0 1 0 8 N 1\r\n" + others);
}

// A com.ini that is no file ends the command at once with a message that
// names it: a FIFO would block, /dev/zero would be read for ever.
TEST(ClockctlPort, ComIniThatIsNoFileEndsAtOnce) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("com.ini").c_str(), 0644), 0);
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = ctl(dir, {"--port", "STUB", "--speed", "4800", "read-time"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_NE(r.err.find("com.ini не обычный файл"), std::string::npos) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        unlink(dir.file("com.ini").c_str());
        ASSERT_EQ(symlink("/dev/zero", dir.file("com.ini").c_str()), 0);
    }
}

// The service's recipe as written: `port set` makes its -C folder with the
// missing parents, and a port that is not there now is said and saved all
// the same (a converter plugged in later); other commands never make one.
TEST(ClockctlPort, PortSetMakesItsFolderAndSavesAPortNotThereYet) {
    TempDir dir;
    const std::string folder = dir.file("var/lib/clock-sync-hall");
    ProcessResult r = ctl(dir, {"-C", folder, "port", "set", dir.file("ttyUSB9"), "--speed", "4800"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(folder + "/com.ini"));
    EXPECT_NE(r.err.find("порта " + dir.file("ttyUSB9") + " сейчас нет в системе; настройка сохранена"),
              std::string::npos)
        << r.err;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "not writable by others";
    r = ctl(dir, {"-C", folder, "port"});
    EXPECT_NE(r.out.find("name=" + dir.file("ttyUSB9")), std::string::npos) << r.out;
    // A port that is there: no word.
    r = ctl(dir, {"-C", folder, "port", "set", "STUB"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Reading commands do not make folders.
    r = ctl(dir, {"-C", dir.file("nowhere"), "port"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(file_exists(dir.file("nowhere")));
}
