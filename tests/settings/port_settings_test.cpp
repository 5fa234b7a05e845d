#include "port_settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {
struct Expect {
    const char* name;
    std::uint32_t speed;
    int transceiver, dtr, rts, data_bits;
    char parity;
    int stop_bits;
};

void expect_entry(const PortSettings& s, const Expect& e, const std::string& what) {
    EXPECT_STREQ(s.name, e.name) << what;
    EXPECT_EQ(s.speed, e.speed) << what;
    EXPECT_EQ(s.transceiver, e.transceiver) << what;
    EXPECT_EQ(s.dtr, e.dtr) << what;
    EXPECT_EQ(s.rts, e.rts) << what;
    EXPECT_EQ(s.data_bits, e.data_bits) << what;
    EXPECT_EQ(s.parity, e.parity) << what;
    EXPECT_EQ(s.stop_bits, e.stop_bits) << what;
}

bool cleared(const PortSettings& s) {
    static const PortSettings zero{};
    return std::memcmp(&s, &zero, sizeof s) == 0;
}
}  // namespace

TEST(PortSettingsLine, BothFormsAndTheirDefaults) {
    struct Case {
        const char* line;
        Expect e;
    } cases[] = {
        {"COM3 0   9600 1 1 0 8 E 1\r\n", {"COM3", 9600, 1, 1, 0, 8, 'E', 1}},
        {"COM3 0 9600\r\n", {"COM3", 9600, 0, 1, 0, 8, 'N', 1}},
        {"COM1 \r\n", {"COM1", 0, 0, 1, 0, 8, 'N', 1}},
        {"  7 0 19200 0 0 0 8 O 2\r\n", {"com7", 19200, 0, 0, 0, 8, 'O', 2}},
        {"10 0 9600 0 0 0 8 N 1", {"com16", 9600, 0, 0, 0, 8, 'N', 1}},
        {"A 0 9600", {"com10", 9600, 0, 1, 0, 8, 'N', 1}},
        {"C 0 4800", {"com12", 4800, 0, 1, 0, 8, 'N', 1}},
        {"0 0 4800", {"", 4800, 0, 1, 0, 8, 'N', 1}},
        {"COM2 0 4800 0 2 0 8 N 1", {"COM2", 4800, 0, 0, 0, 8, 'N', 1}},
        {"COM2 0 4800 0 3 3 8 n 1", {"COM2", 4800, 0, 1, 1, 8, 'n', 1}},
        {"COM2 0 4800 -1 0 0 7 M 2", {"COM2", 4800, -1, 0, 0, 7, 'M', 2}},
        {"COM2 0 4800 257 0 0 264 Z 258", {"COM2", 4800, 1, 0, 0, 8, 'Z', 2}},
        {"COM2 0 4800 x 0 0 7 M 2", {"COM2", 4800, 0, 1, 0, 8, 'N', 1}},
        {"coM5 0 1200", {"coM5", 1200, 0, 1, 0, 8, 'N', 1}},
        {"TCPC_127.0.0.1:5000 0 4800 0 0 0 8 N 1", {"TCPC_127.0.0.1:5000", 4800, 0, 0, 0, 8, 'N', 1}},
        {"/dev/ttyUSB0 0 4800 0 0 0 8 N 1", {"/dev/ttyUSB0", 4800, 0, 0, 0, 8, 'N', 1}},
    };
    for (const Case& c : cases) {
        PortSettings s;
        ASSERT_TRUE(port_settings_parse_line(c.line, s)) << c.line;
        expect_entry(s, c.e, c.line);
    }
    for (const char* line : {"COM2\r\n", "COM2", "\r\n", "", "   \r\n"}) {
        PortSettings s;
        EXPECT_FALSE(port_settings_parse_line(line, s)) << line;
        EXPECT_TRUE(cleared(s)) << line;
    }
}

TEST(PortSettingsFile, MissingEmptyAndBlankFirstLine) {
    TempDir dir;
    std::strcpy(port_settings_table[3].name, "junk");
    EXPECT_EQ(port_settings_read(), 0);
    for (const PortSettings& s : port_settings_table) EXPECT_TRUE(cleared(s));

    write_file("com.ini", "");
    EXPECT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0]));

    write_file("com.ini", "\r\nCOM4 0 9600\r\nCOM2\r\nCOM5 0 1200\r\n");
    EXPECT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0]));
    EXPECT_STREQ(port_settings_table[1].name, "COM4");
    EXPECT_TRUE(cleared(port_settings_table[2]));
    EXPECT_STREQ(port_settings_table[3].name, "COM5");
}

TEST(PortSettingsFile, SixteenLinesAndPiecesOf79) {
    TempDir dir;
    std::string content;
    for (int i = 1; i <= 20; ++i) content += "COM" + std::to_string(i) + " 0 " + std::to_string(i * 100) + "\r\n";
    write_file("com.ini", content);
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_STREQ(port_settings_table[15].name, "COM16");
    EXPECT_EQ(port_settings_table[15].speed, 1600u);

    // 79 characters, then the rest of the line counts as the next line.
    const std::string long_name(60, 'X');
    const std::string first = long_name + " 0 9600 1" + std::string(10, ' ');
    ASSERT_EQ(first.size(), 79u);
    write_file("com.ini", first + "COM9 0 1200 0 0 0 7 E 2\r\n");
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_EQ(std::string(port_settings_table[0].name), long_name);
    EXPECT_EQ(port_settings_table[0].speed, 9600u);
    EXPECT_EQ(port_settings_table[0].transceiver, 1);
    EXPECT_EQ(port_settings_table[0].dtr, 1) << "the piece ended before DTR";
    EXPECT_STREQ(port_settings_table[1].name, "COM9");
    EXPECT_EQ(port_settings_table[1].speed, 1200u);
    EXPECT_EQ(port_settings_table[1].parity, 'E');
}

TEST(PortSettingsFile, WriteGivesExactlyOneLine) {
    TempDir dir;
    write_file("com.ini", "COM1 0 4800\r\nCOM2 0 9600\r\n");
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    PortSettings& s = port_settings_table[0];
    std::strcpy(s.name, "COM3");
    s.speed = 9600;
    s.transceiver = 1;
    s.dtr = 1;
    s.rts = 0;
    s.data_bits = 8;
    s.parity = 'E';
    s.stop_bits = 1;
    port_settings_write();
    EXPECT_EQ(read_file("com.ini"), "COM3 0   9600 1 1 0 8 E 1\r\n");

    s.speed = 115200;
    s.transceiver = -1;
    port_settings_write();
    EXPECT_EQ(read_file("com.ini"), "COM3 0 115200 -1 1 0 8 E 1\r\n");
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_EQ(port_settings_table[0].transceiver, -1);
    EXPECT_EQ(port_settings_table[0].speed, 115200u);
}

TEST(PortSettingsFile, DefaultLineReadsBack) {
    TempDir dir;
    ASSERT_TRUE(port_settings_write_default());
    EXPECT_EQ(read_file("com.ini"), "COM1 0   4800 0 0 0 8 N 1 \r\n");
    ASSERT_EQ(port_settings_read(), 1);
    expect_entry(port_settings_table[0], {"COM1", 4800, 0, 0, 0, 8, 'N', 1}, "default");
}

TEST(PortSettingsFile, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    write_file("com.ini", "COM7 0 1200\r\n");
    // The new file is written beside the old one first; make that impossible.
    mkdir(("com.ini.tmp." + std::to_string(getpid())).c_str(), 0755);
    std::strcpy(port_settings_table[0].name, "COM8");
    port_settings_write();
    EXPECT_EQ(read_file("com.ini"), "COM7 0 1200\r\n");
    EXPECT_FALSE(port_settings_write_default());
}

TEST(PortSettingsFile, GarbageNeverCrashes) {
    TempDir dir;
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        std::string junk(size_t(rng() % 4000), '\0');
        for (char& c : junk) c = char(rng());
        write_file("com.ini", junk);
        ASSERT_EQ(port_settings_read(), 1);
        for (const PortSettings& s : port_settings_table) EXPECT_LT(std::strlen(s.name), sizeof s.name);
    }
    write_file("com.ini", std::string(1 << 20, 'A'));  // one huge line
    ASSERT_EQ(port_settings_read(), 1);
    write_file("com.ini", std::string("COM1\0 0 9600\r\n", 14));
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0])) << "a NUL ends the line's text";
}
