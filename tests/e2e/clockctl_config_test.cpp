// clockctl config save, diff and apply against clock-sim.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace {
class ClockctlConfig : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--pty", dir.file("line"), "--wire-speed", "19200", "--frames",
                                         dir.file("frames.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim.reset();
        sim = std::make_unique<SimProcess>(args);
    }
    ProcessResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {program("clockctl"), "--port", dir.file("line"), "--speed", "19200"});
        return run_process(args, dir.path);
    }
    // The frames the simulator received since the last look that change
    // something (everything but the reads), as "CODE DATA".
    std::vector<std::string> writes() {
        static const std::regex frame(R"(^\d+ \d+ 60 [0-9A-F]{2} ([0-9A-F]{2}) [0-9A-F]{2}((?: [0-9A-F]{2})*)( ;.*)?$)");
        static const std::regex read_code("21|31|40|D[0-8]");
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(dir.file("frames.txt")))) {
            std::smatch m;
            if (!std::regex_match(line, m, frame) || std::regex_match(std::string(m[1]), read_code)) continue;
            out.push_back(std::string(m[1]) + std::string(m[2]));
        }
        truncate(dir.file("frames.txt").c_str(), 0);
        return out;
    }
    int frames_sent() {
        const int n = int(lines_of(read_file(dir.file("frames.txt"))).size());
        truncate(dir.file("frames.txt").c_str(), 0);
        return n;
    }
};

// The profile of a controller set up differently from the simulator's start.
const char kTarget[] =
    "# the line controllers of hall B\n"
    "channels = 1,3,8\n"
    "offset.2 = 7\n"
    "offset.5 = 23\n"
    "timezone = +5\n"
    "brightness = 5\n"
    "sound = on\n";
}  // namespace

TEST_F(ClockctlConfig, SaveDiffApplyAndBackAgain) {
    start();
    ProcessResult r = ctl({"config", "save", "saved.conf"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string saved = read_file(dir.file("saved.conf"));
    EXPECT_NE(saved.find("# порт " + dir.file("line") + ", адрес 17, идентификатор 11 01 14\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nchannels = none\noffset.1 = off\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\ntimezone = +3\nbrightness = 7\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("sound"), std::string::npos) << "what the controller cannot report is not saved";
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "a save writes nothing";

    write_file(dir.file("target.conf"), kTarget);
    r = ctl({"config", "diff", "target.conf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"channels: в контроллере none, в файле 1,3,8",
                                                         "offset.2: в контроллере off, в файле 7",
                                                         "offset.5: в контроллере off, в файле 23",
                                                         "timezone: в контроллере +3, в файле +5",
                                                         "brightness: в контроллере 7, в файле 5"}));
    r = ctl({"--verbose", "config", "diff", "target.conf"});
    EXPECT_EQ(lines_of(r.out).back(), "sound: не читается, в файле on");

    r = ctl({"config", "apply", "target.conf"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Exactly what differs, then the key the controller cannot report.
    EXPECT_EQ(writes(), (std::vector<std::string>{"30 85", "C2 07", "C5 17", "75", "55", "11"}));
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m,
                                 std::regex(R"(address=17 saved=(target\.conf\.before-\d{8}T\d{6}\.17) status=sent writes=6 )"
                                            R"(keys=channels,offset.2,offset.5,timezone,brightness,sound sent=sound)")))
        << lines.back();
    // What it held before, to undo the apply with.
    const std::string before = read_file(dir.file(m[1]));
    EXPECT_EQ(before.substr(before.find("\nchannels")), saved.substr(saved.find("\nchannels")));
    EXPECT_EQ(ctl({"config", "diff", "target.conf"}).exit_code, 0);

    r = ctl({"config", "apply", "saved.conf"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(writes(), (std::vector<std::string>{"30 00", "C2 00", "C5 00", "73", "57"})) << "undone";
    EXPECT_EQ(ctl({"config", "diff", "saved.conf"}).exit_code, 0);
}

TEST_F(ClockctlConfig, DryRunSendsNoWrite) {
    start();
    write_file(dir.file("target.conf"), kTarget);
    const ProcessResult r = ctl({"config", "apply", "target.conf", "--dry-run"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).front(), "будет записано channels: none -> 1,3,8");
    EXPECT_EQ(lines_of(r.out).back(),
              "address=17 status=dry-run writes=6 keys=channels,offset.2,offset.5,timezone,brightness,sound");
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_EQ(ctl({"config", "diff", "target.conf"}).exit_code, 1) << "nothing changed";
}

// A file that cannot be taken whole is refused before anything is sent.
TEST_F(ClockctlConfig, BadFilesAreRefusedBeforeAnythingIsSent) {
    start();
    struct Case {
        const char* text;
        const char* said;
    } cases[] = {
        {"channels = 1\nvolume = 3\n", "bad.conf: строка 2: неизвестный ключ 'volume'; ничего не отправлено"},
        {"offset.4 = 30\n", "bad.conf: строка 1: offset.4: от 1 до 23 или off, а не '30'; ничего не отправлено"},
        {"timezone = +1\ntimezone = +2\n", "bad.conf: строка 2: timezone задан дважды; ничего не отправлено"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("bad.conf"), c.text);
        for (const char* verb : {"apply", "diff"}) {
            const ProcessResult r = ctl({"config", verb, "bad.conf"});
            EXPECT_EQ(r.exit_code, 2) << verb << " " << c.text;
            EXPECT_EQ(r.err, std::string("clockctl: ") + c.said + "\n");
            EXPECT_EQ(frames_sent(), 0) << "not even a read";
        }
    }
    const ProcessResult r = ctl({"config", "apply", "missing.conf"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "clockctl: missing.conf: такого файла или папки нет; ничего не отправлено\n");
}

// A controller that stops answering in the middle: exit 1, and what was
// written before it is named. One that does not answer at all: no file.
TEST_F(ClockctlConfig, AControllerThatStopsAnswering) {
    // Identity, channels, eight offsets and two cells are read; two writes then pass.
    start({"--silent-after", "14"});
    write_file(dir.file("target.conf"), kTarget);
    ProcessResult r = ctl({"config", "apply", "target.conf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("запись offset.5 не удалась: Таймаут при приеме (нет ответа); записано до неё: channels,offset.2"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lines_of(r.out).back().substr(lines_of(r.out).back().find("status=")),
              "status=failed writes=2 keys=channels,offset.2");

    start({"--silent"});
    r = ctl({"config", "save", "none.conf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "clockctl: config save: channels: Таймаут при приеме (нет ответа); файл не записан\n");
    EXPECT_FALSE(file_exists(dir.file("none.conf")));
    r = ctl({"config", "diff", "target.conf"});
    EXPECT_EQ(r.exit_code, 1);
}

// A controller holding what a profile cannot (an offset beyond 23, left by
// some other tool): the save names the key and writes no file.
TEST_F(ClockctlConfig, AValueTheFileCannotHoldEndsTheSave) {
    // Cells 0..7, then the eight offsets: channel 3 holds 0x30.
    write_file(dir.file("state.ini"), "[controller]\ncells=110114000003030700003000000000000000000000000000000000000000"
                                      "0000\nclock_offset_ms=0\ndow_shift=0\nsigned_value=0\n");
    start({"--state", dir.file("state.ini")});
    const ProcessResult r = ctl({"config", "save", "held.conf"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "clockctl: config save: offset.3: контроллер дал значение, которое файл настроек не может хранить; файл не записан\n");
    EXPECT_FALSE(file_exists(dir.file("held.conf")));
}

TEST_F(ClockctlConfig, SeveralControllersInTurn) {
    start({"--address", "17,18"});
    write_file(dir.file("target.conf"), "channels = 2\nbrightness = 6\n");
    const ProcessResult r = ctl({"--address", "17,18", "config", "apply", "--json", "target.conf"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
        const std::string address = i == 0 ? "17" : "18";
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\{"address":)" + address +
                                                          R"(,"saved":"target\.conf\.before-\d{8}T\d{6}\.)" + address +
                                                          R"(","status":"applied","writes":2,"keys":"channels,brightness"\})")))
            << lines[i];
    }
    EXPECT_EQ(ctl({"--address", "17,18", "config", "diff", "target.conf"}).exit_code, 0);
}

// No write before a backup exists that holds what the controller had: a
// backup that cannot be saved (no room for it) sends nothing.
TEST_F(ClockctlConfig, AFailedBackupSendsNothing) {
    start();
    write_file(dir.file("target.conf"), kTarget);
    ProcessResult r;
    {
        const FileSizeLimit limit(16);  // clockctl inherits it: the backup cannot be written
        r = ctl({"--traffic-log", "off", "config", "apply", "target.conf"});
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("нынешние настройки не сохранить"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ничего не записано"), std::string::npos) << r.err;
    EXPECT_EQ(writes(), std::vector<std::string>{}) << "nothing sent without the undo";
    EXPECT_NE(lines_of(r.out).back().find("status=failed writes=0"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).back().find("saved="), std::string::npos) << "no backup is claimed";
}

// A controller that acknowledges every write and keeps its settings is not
// `applied`: the read back says which keys still differ.
TEST_F(ClockctlConfig, AControllerThatIgnoresTheWritesIsNotApplied) {
    start({"--ignore-writes"});
    write_file(dir.file("target.conf"), "channels = 1,3\ntimezone = +5\n");
    const ProcessResult r = ctl({"config", "apply", "target.conf"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(lines_of(r.out).back().find("status=differs writes=2 keys=channels,timezone"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("channels: после записи в контроллере none, в файле 1,3"), std::string::npos) << r.err;
}
