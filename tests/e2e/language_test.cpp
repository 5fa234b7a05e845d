// The language of what the programs say: the locale chooses it as gettext
// reads the environment; the Russian texts show where no English is asked
// for. Numbers keep their point in every language.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace {
bool has_cyrillic(const std::string& text) {
    // UTF-8 of U+0400..U+04FF begins with 0xD0..0xD3.
    for (unsigned char c : text)
        if (c >= 0xD0 && c <= 0xD3) return true;
    return false;
}

bool locale_present(const std::string& name) {
    const ProcessResult r = run_process({"/usr/bin/locale", "-a"});
    return r.out.find(name) != std::string::npos;
}

class Language : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"en_US.utf8", "ru_RU.utf8"})
            ASSERT_TRUE(locale_present(name)) << "the locale " << name
                                              << " is not generated here: scripts/deps.sh test generates it";
    }
    TempDir dir;
    ProcessResult ctl(std::vector<std::string> args, const std::vector<std::string>& env) {
        args.insert(args.begin(), program("clockctl"));
        return run_process(args, dir.path, 20000, env);
    }
};
}  // namespace

TEST_F(Language, TheLocaleChoosesAndRussianIsTheDefault) {
    struct Case {
        std::vector<std::string> env;
        bool english;
    };
    const Case cases[] = {
        {{}, false},
        {{"LANG=C"}, false},
        {{"LANG=C.UTF-8"}, false},
        {{"LC_ALL=POSIX"}, false},
        {{"LANG=en_US.UTF-8"}, true},
        {{"LANG=ru_RU.UTF-8"}, false},
        {{"LANG=ru_RU.UTF-8", "LANGUAGE=en"}, true},
        {{"LANG=en_US.UTF-8", "LC_MESSAGES=ru_RU.UTF-8"}, false},
        {{"LANG=ru_RU.UTF-8", "LC_ALL=en_US.UTF-8"}, true},
        {{"LANG=C", "LANGUAGE=en"}, false},  // gettext heeds LANGUAGE only under a real locale
        {{"LANG=de_DE.UTF-8"}, false},       // not generated here: the C locale
    };
    for (const Case& c : cases) {
        std::string env;
        for (const auto& e : c.env) env += e + " ";
        SCOPED_TRACE("environment: " + env);
        // A controller that does not answer: the command's lines and its cause.
        const ProcessResult silent = ctl({"--port", "STUB", "--traffic-log", "off", "read-time"}, c.env);
        EXPECT_NE(silent.exit_code, 0);
        EXPECT_EQ(silent.out, c.english ? "Time read\nError..\nReceive timeout (no reply)\n"
                                        : "Время чтение\nОшибка..\nТаймаут при приеме (нет ответа)\n");
        // A port that is not there.
        const ProcessResult absent = ctl({"--port", "/dev/ttyNOTHERE9", "read-time"}, c.env);
        EXPECT_NE(absent.exit_code, 0);
        EXPECT_NE(absent.err.find(c.english ? "device /dev/ttyNOTHERE9 is not in the system"
                                            : "устройства /dev/ttyNOTHERE9 нет в системе"),
                  std::string::npos)
            << absent.err;
        EXPECT_EQ(has_cyrillic(silent.out + absent.err), !c.english) << silent.out << absent.err;
    }
}

TEST_F(Language, NumbersKeepTheirPointUnderARussianLocale) {
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "115200", "--clock-offset", "250"});
    const std::vector<std::string> ctl_args = {"--port", dir.file("line"), "--speed", "115200", "--traffic-log", "off"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), ctl_args.begin(), ctl_args.end());
        return more;
    };
    const ProcessResult text = ctl(with({"check-time"}), {"LANG=ru_RU.UTF-8"});
    ASSERT_EQ(text.exit_code, 0) << text.out << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(Смещение часов контроллера: \+2\d\d\.\d мс \(± \d+\.\d мс)")))
        << text.out;
    const ProcessResult json = ctl(with({"check-time", "--json"}), {"LC_ALL=ru_RU.UTF-8"});
    ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
    EXPECT_TRUE(std::regex_search(json.out, std::regex(R"("offset_ms":\s*\+?2\d\d\.\d)"))) << json.out;
    EXPECT_FALSE(std::regex_search(json.out, std::regex(R"(\d,\d)"))) << "a decimal comma: " << json.out;
}

TEST_F(Language, TheTrafficLogStaysAsItIsInEveryLanguage) {
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "115200"});
    std::vector<std::string> logs;
    for (const char* lang : {"LANG=C", "LANG=en_US.UTF-8", "LANG=ru_RU.UTF-8"}) {
        unlink(dir.file("port.out").c_str());
        ctl({"--port", dir.file("line"), "--speed", "115200", "sound", "on"}, {lang});
        logs.push_back(log_without_stamps(read_file(dir.file("port.out"))));
    }
    // "Вход в программу" and "Запись (порт 1)->" in CP866.
    EXPECT_NE(logs[0].find("\x82\xe5\xae\xa4 \xa2 \xaf\xe0\xae\xa3\xe0\xa0\xac\xac\xe3"), std::string::npos) << logs[0];
    EXPECT_NE(logs[0].find("\x87\xa0\xaf\xa8\xe1\xec (\xaf\xae\xe0\xe2 1)->"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[2], logs[0]);
}

namespace {
// Every command and the ways it fails: its results, its log lines, a
// controller that does not answer, a port that is not there, files it cannot
// use and a command line that is wrong. Each run is a whole argument list.
std::vector<std::vector<std::string>> every_kind_of_run(const TempDir& dir) {
    const std::vector<std::string> line = {"--port", dir.file("line"), "--speed", "115200", "--verbose"};
    const std::vector<std::vector<std::string>> on_the_line = {
        {"read-time"},
        {"set-time"},
        {"check-time", "--samples", "1"},
        {"check-time", "--samples", "1", "--json"},
        {"--address", "17,18", "sync", "--ignore-pc-sync", "--samples", "1"},
        {"--address", "17,40", "sync", "--ignore-pc-sync", "--samples", "1", "--json"},
        {"scan", "--from", "16", "--to", "19"},
        {"scan", "--from", "40", "--to", "41", "--timeout", "20"},  // nobody there
        {"brightness", "5"},
        {"sound", "on"},
        {"server", "off"},
        {"polarity", "inverse"},
        {"timezone", "3"},
        {"channels", "read"},
        {"channels", "write", "1,3"},
        {"offset", "read"},
        {"offset", "write", "all", "off"},
        {"eeprom"},
        {"identity", "17"},
        {"--address", "40", "read-time"},  // nobody answers
        {"--address", "40", "check-time", "--json"},
        {"--port", "/dev/ttyNOTHERE9", "sound", "on"},  // no such port
        {"--port", "TCPC_127.0.0.1:1", "sound", "on"},  // refused
        {"--port", "TCPC_bad name:1", "sound", "on"},
        {"--port", "U_999999", "sound", "on"},
        {"--port", "STUB", "sound", "on"},
        {"ports"},
        {"port"},
        {"--frobnicate", "read-time"},
        {"brightness", "99"},
        {"--speed", "12345", "read-time"},
        {"config", "save", "-"},
        {"config", "diff", dir.file("profile.conf")},
        {"config", "apply", dir.file("profile.conf"), "--dry-run"},
        {"config", "apply", dir.file("bad.conf")},          // refused
        {"config", "apply", dir.file("missing.conf")},      // not there
        {"config", "save", dir.file("no/such/folder.conf")},  // cannot be written
    };
    std::vector<std::vector<std::string>> runs;
    for (const auto& command : on_the_line) {
        std::vector<std::string> args = line;
        args.insert(args.end(), command.begin(), command.end());
        runs.push_back(args);
    }
    // Where the folder decides: no port at all, a com.ini whose line cannot
    // be used, a port.out that cannot be written, a folder that is not there.
    runs.push_back({"-C", dir.file("empty"), "read-time"});
    runs.push_back({"-C", dir.file("empty"), "port"});
    runs.push_back({"-C", dir.file("wrong"), "read-time"});
    runs.push_back({"-C", dir.file("logless"), "--port", dir.file("line"), "--speed", "115200", "read-time"});
    runs.push_back({"-C", dir.file("nowhere"), "read-time"});
    return runs;
}

void prepare_folders(const TempDir& dir) {
    write_file(dir.file("profile.conf"), "channels = 1,3\ntimezone = +5\nsound = on\n");
    write_file(dir.file("bad.conf"), "channels = 1\nvolume = 3\n");
    mkdir(dir.file("empty").c_str(), 0755);
    mkdir(dir.file("wrong").c_str(), 0755);
    write_file(dir.file("wrong/com.ini"), "STUB 0   9600 0 0 0 9 N 7\r\n");
    mkdir(dir.file("logless").c_str(), 0755);
    mkdir(dir.file("logless/port.out").c_str(), 0755);
}

std::string shown(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + " ";
    return out;
}
}  // namespace

namespace {
// Three English words in a row are prose; commands, options, placeholders
// and the words of a file or a JSON line are English words of their own and
// stand apart, or between quotes.
bool english_prose(std::string line) {
    static const std::regex quoted("'[^']*'");
    static const std::regex prose("[A-Za-z]{3,} [A-Za-z]{3,} [A-Za-z]{3,}");
    line = std::regex_replace(line, quoted, "''");
    return std::regex_search(line, prose);
}
}  // namespace

// Under an English locale no run says a word of Russian; under a Russian one
// no line of it is English prose.
TEST_F(Language, EveryRunSpeaksTheLocalesLanguageOnly) {
    SimProcess sim({"--pty", dir.file("line"), "--wire-speed", "115200", "--address", "17,18"});
    prepare_folders(dir);
    for (const bool english : {true, false}) {
        const std::string lang = english ? "LANG=en_US.UTF-8" : "LANG=ru_RU.UTF-8";
        for (const auto& args : every_kind_of_run(dir)) {
            const ProcessResult r = ctl(args, {lang});
            SCOPED_TRACE(lang + " clockctl " + shown(args));
            EXPECT_FALSE(r.out.empty() && r.err.empty()) << "said nothing";
            if (english) {
                EXPECT_FALSE(has_cyrillic(r.out + r.err)) << "said:\n" << r.out << r.err;
                continue;
            }
            for (const std::string& said : lines_of(r.out + r.err))
                EXPECT_FALSE(english_prose(said)) << "said: " << said;
        }
    }
}

TEST_F(Language, TheSimulatorSpeaksTheLocalesLanguageToo) {
    for (const bool english : {false, true}) {
        const std::vector<std::string> env = {english ? "LANG=en_US.UTF-8" : "LANG=ru_RU.UTF-8"};
        SCOPED_TRACE(env[0]);
        const ProcessResult help = run_process({program("clock-sim"), "--help"}, dir.path, 5000, env);
        EXPECT_EQ(help.out.rfind(english ? "usage: clock-sim" : "вызов: clock-sim", 0), 0u) << help.out;
        const ProcessResult wrong = run_process({program("clock-sim"), "--bogus"}, dir.path, 5000, env);
        EXPECT_EQ(wrong.exit_code, 2);
        EXPECT_NE(wrong.err.find(english ? "unknown option '--bogus'" : "неизвестный параметр '--bogus'"),
                  std::string::npos)
            << wrong.err;
        for (const ProcessResult* r : {&help, &wrong}) EXPECT_EQ(has_cyrillic(r->out + r->err), !english);
    }
}

// Under a Russian locale the help and the complaints about a command line
// carry no English prose: three English words in a row (commands, options
// and placeholders are English words of their own and stand apart).
TEST_F(Language, NoEnglishProseInTheHelpUnderARussianLocale) {
    const std::vector<std::vector<std::string>> runs = {
        {program("clockctl"), "--help"},        {program("clockctl"), "--frobnicate"},
        {program("clockctl"), "brightness", "99"}, {program("clockctl"), "offset", "write", "9", "1"},
        {program("clock-sim"), "--help"},       {program("clock-sim"), "--bogus"},
        {program("clock-setup"), "--help"},
    };
    for (const auto& argv : runs) {
        if (!file_exists(argv[0])) continue;  // a build without the window
        const ProcessResult r = run_process(argv, dir.path, 5000, {"LANG=ru_RU.UTF-8"});
        SCOPED_TRACE(argv[0] + " " + argv[1]);
        EXPECT_TRUE(has_cyrillic(r.out + r.err));
        for (const std::string& line : lines_of(r.out + r.err)) {
            // clockctl's help: a command's syntax stands before its text's
            // column (24), or on lines of its own when it is longer.
            std::string words = line;
            // An option's text begins at column 21.
            if (argv[0] == program("clockctl") && line.rfind("  -", 0) == 0) {
                words = line.size() > 21 ? line.substr(21) : std::string();
            } else if (argv[0] == program("clockctl") && line.rfind("  ", 0) == 0 &&
                       line.find_first_not_of(' ') < 24) {
                const bool text_follows = line.size() > 24 && line[23] == ' ' && line[24] != ' ';
                words = text_follows ? line.substr(24) : std::string();
            }
            EXPECT_FALSE(english_prose(words)) << line;
        }
    }
}

// The window's program chooses its language from the locale as it starts:
// its help (printed by the program itself, before any window) speaks it.
TEST_F(Language, TheWindowsProgramSpeaksTheLocalesLanguage) {
    if (!file_exists(program("clock-setup"))) GTEST_SKIP() << "a build without the window";
    for (const char* lang : {"LANG=en_US.UTF-8", "LANG=ru_RU.UTF-8"}) {
        const bool english = std::string(lang).find("en_US") != std::string::npos;
        const ProcessResult r = run_process({program("clock-setup"), "--help"}, dir.path, 5000, {lang});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(has_cyrillic(r.out + r.err), !english) << lang << ": " << r.out;
    }
}

// The help fits a terminal 80 columns wide in every language, and names
// every command (the words are laid anew, none lost on the way).
TEST_F(Language, TheHelpFitsEightyColumns) {
    for (const char* lang : {"ru_RU.UTF-8", "en_US.UTF-8", "C.UTF-8"}) {
        SCOPED_TRACE(lang);
        const ProcessResult r = run_process({program("clockctl"), "--help"}, dir.path, 5000, {std::string("LANG=") + lang});
        ASSERT_EQ(r.exit_code, 0);
        for (const std::string& line : lines_of(r.out)) {
            std::size_t columns = 0;
            for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
            EXPECT_LE(columns, 80u) << line;
        }
        for (const char* command : {"set-time", "read-time", "check-time", "sync", "scan", "brightness", "channels write",
                                    "offset read", "eeprom", "identity", "port set", "ports", "config save",
                                    "config diff", "config apply"})
            EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << command;
        for (const char* word : {"--min-every", "--retry-after", "--metrics-file", "--address", "--traffic-log"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}
