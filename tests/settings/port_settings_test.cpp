/*
 * Checks how com.ini is parsed, read into port_settings_table and saved again. A read fills the
 * table by line number, and a save writes entry 0 as the first line; after a read the lines behind
 * it are kept as they were. The table is global and outlives each test, so tests clear it or read
 * a file before relying on its contents. The file is found by its bare name in the current
 * directory, so TempDir has to come before any read or write. Failures come back as errno values
 * or as the module's own kSettings codes.
 */
#include "port_settings.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

namespace {
// Plain int fields let the tables below state expected numbers without casts to the narrow types
// of PortSettings.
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

// Compares the whole object, so characters left in name behind its terminating NUL also count as
// not cleared.
bool cleared(const PortSettings& s) {
    static const PortSettings zero{};
    return std::memcmp(&s, &zero, sizeof s) == 0;
}
}  // namespace

// A line is either name, a second field and speed, or the same with five more fields. Whatever is
// missing takes a default: speed 0, transceiver 0, DTR 1, RTS 0, 8 data bits, parity N, 1 stop
// bit. Parity letters are kept as written, n and Z included.
TEST(PortSettingsLine, BothFormsAndTheirDefaults) {
    // A name that is a bare number is read as hexadecimal: 10 gives com16, A gives com10, and 0
    // gives an empty name though the line is still accepted. DTR and RTS keep their lowest bit, so
    // 2 is 0 and 3 is 1. The other small numbers are cut to 8 bits: 257 becomes 1, 264 becomes 8,
    // 258 becomes 2. An x in place of the transceiver sends it and all fields after it to their
    // defaults, even though 7 M 2 follow.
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
    // The blank after the name is what makes an entry: COM2 alone is refused, while "COM1 " above
    // is taken. A refused line must still leave the entry all zero, as callers go on to look at
    // it.
    for (const char* line : {"COM2\r\n", "COM2", "\r\n", "", "   \r\n"}) {
        PortSettings s;
        EXPECT_FALSE(port_settings_parse_line(line, s)) << line;
        EXPECT_TRUE(cleared(s)) << line;
    }
}

TEST(PortSettingsFile, MissingEmptyAndBlankFirstLine) {
    TempDir dir;
    // Junk in a later entry shows that a read which finds no file clears the whole table, not just
    // entry 0.
    std::strcpy(port_settings_table[3].name, "junk");
    EXPECT_EQ(port_settings_read(), 0);
    for (const PortSettings& s : port_settings_table) EXPECT_TRUE(cleared(s));

    write_file("com.ini", "");
    // An empty file counts as read, unlike a missing one.
    EXPECT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0]));

    write_file("com.ini", "\r\nCOM4 0 9600\r\nCOM2\r\nCOM5 0 1200\r\n");
    // Position in the file decides the entry. The blank first line and the bare COM2 each use up a
    // place, so COM4 lands in entry 1 and COM5 in entry 3.
    EXPECT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0]));
    EXPECT_STREQ(port_settings_table[1].name, "COM4");
    EXPECT_TRUE(cleared(port_settings_table[2]));
    EXPECT_STREQ(port_settings_table[3].name, "COM5");
}

TEST(PortSettingsFile, SixteenLinesAndLongLines) {
    TempDir dir;
    std::string content;
    for (int i = 1; i <= 20; ++i) content += "COM" + std::to_string(i) + " 0 " + std::to_string(i * 100) + "\r\n";
    write_file("com.ini", content);
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_STREQ(port_settings_table[15].name, "COM16");
    EXPECT_EQ(port_settings_table[15].speed, 1600u);

    // A line longer than 79 characters is still one line.
    const std::string long_name = "/dev/serial/by-id/usb-FTDI_USB_RS485_Cable_FT1234567-if00-port0";
    write_file("com.ini", long_name + " 0   9600 1 0 1 7 E 2\r\nCOM9 0 1200 0 0 0 7 O 2\r\n");
    ASSERT_EQ(port_settings_read(), 1);
    expect_entry(port_settings_table[0], {long_name.c_str(), 9600, 1, 0, 1, 7, 'E', 2}, "long line");
    expect_entry(port_settings_table[1], {"COM9", 1200, 0, 0, 0, 7, 'O', 2}, "the next line");
    EXPECT_TRUE(cleared(port_settings_table[2]));

    // A name longer than a port name can be is not cut into another device's.
    write_file("com.ini", "/dev/" + std::string(95, 'x') + " 0 9600\r\n");
    // The name is 5 + 95 = 100 characters, one more than the longest that the next test saves. The
    // entry stays empty, since a shortened path could name some other device.
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0]));
}

// What the program writes, it reads back: every name length a port name can
// have, with every field.
TEST(PortSettingsFile, WriteThenReadGivesEntryZeroBack) {
    TempDir dir;
    const Expect fields[] = {
        {"", 4800, 0, 1, 0, 8, 'N', 1},   {"", 115200, 5, 0, 1, 7, 'E', 2}, {"", 110, 1, 1, 1, 8, 'O', 1},
        {"", 19200, 4, 0, 0, 7, 'M', 2}, {"", 56000, -1, 1, 0, 8, 'Z', 1}, {"", 0, 3, 0, 1, 8, 'S', 2},
    };
    // Runs through all lengths from 1 to 99, and the remainder by six picks the field set, so each
    // set meets short and long names.
    for (size_t len = 1; len <= 99; ++len) {
        const std::string prefix = "/dev/serial/by-id/";
        // The prefix has 18 characters. Up to that length the name is a t followed by y's, and
        // from 19 on it is the prefix padded with q. A t is no hex digit, so the short names are
        // not taken for port numbers.
        const std::string used = len > prefix.size() ? prefix + std::string(len - prefix.size(), 'q')
                                                     : "t" + std::string(len - 1, 'y');
        const Expect& f = fields[len % std::size(fields)];
        // Needed for the memcmp below: snprintf stops at the NUL, and the rest of name must be
        // zero as it is after a read.
        std::memset(port_settings_table, 0, sizeof port_settings_table);
        PortSettings& s = port_settings_table[0];
        std::snprintf(s.name, sizeof s.name, "%s", used.c_str());
        s.speed = f.speed;
        s.transceiver = std::int8_t(f.transceiver);
        s.dtr = std::uint8_t(f.dtr);
        s.rts = std::uint8_t(f.rts);
        s.data_bits = std::uint8_t(f.data_bits);
        s.parity = f.parity;
        s.stop_bits = std::uint8_t(f.stop_bits);
        // A copy, because s refers to the table entry that the read is about to overwrite.
        const PortSettings written = s;
        ASSERT_EQ(port_settings_write(), 0);
        ASSERT_EQ(port_settings_read(), 1);
        EXPECT_EQ(std::memcmp(&port_settings_table[0], &written, sizeof written), 0) << "name of " << len;
        // A long line split in two while reading would show up here as a second entry.
        EXPECT_TRUE(cleared(port_settings_table[1])) << "no phantom entry after a name of " << len;
    }
}

TEST(PortSettingsFile, WriteGivesExactlyOneLine) {
    TempDir dir;
    write_file("com.ini", "COM1 0 4800\r\nCOM2 0 9600\r\n");
    // The file is not read first, and its two old lines must not show up in the result.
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
    // The speed is right-aligned to six characters: 9600 gets two extra blanks, 115200 none.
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
    // This line differs from what port_settings_write gives: it has a blank before the line end.
    // DTR is written out as 0, whereas a short line without the field would give 1.
    EXPECT_EQ(read_file("com.ini"), "COM1 0   4800 0 0 0 8 N 1 \r\n");
    ASSERT_EQ(port_settings_read(), 1);
    expect_entry(port_settings_table[0], {"COM1", 4800, 0, 0, 0, 8, 'N', 1}, "default");
}

// A write that fails part-way (the disk full, a file size limit) reports
// the failure and leaves the old file whole, with no scrap beside it.
TEST(PortSettingsFile, FailedWriteKeepsTheOldFileAndSaysWhy) {
    TempDir dir;
    write_file("com.ini", "COM7 0 1200\r\n");
    ASSERT_EQ(port_settings_read(), 1);
    std::strcpy(port_settings_table[0].name, "COM8");
    {
        // The limit is below the length of any line written here, so both ways of saving must
        // fail. The block ends it before the checks that follow.
        const FileSizeLimit limit(10);
        EXPECT_EQ(port_settings_write(), EFBIG);
        EXPECT_FALSE(port_settings_write_default());
    }
    EXPECT_EQ(read_file("com.ini"), "COM7 0 1200\r\n");
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) files += e.path().filename() != "com.ini";
    EXPECT_EQ(files, 0) << "no temporary file is left";
}

TEST(PortSettingsFile, SymbolicLinkIsSavedAtItsTarget) {
    TempDir dir;
    mkdir("conf", 0755);
    write_file("conf/real.ini", "COM7 0 1200\r\n");
    ASSERT_EQ(symlink("conf/real.ini", "com.ini"), 0);
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    PortSettings& s = port_settings_table[0];
    std::strcpy(s.name, "COM2");
    s.speed = 9600;
    s.data_bits = 8;
    s.parity = 'N';
    s.stop_bits = 1;
    ASSERT_EQ(port_settings_write(), 0);
    // lstat looks at the link itself, where stat would report the target. Renaming a new file over
    // com.ini would turn the link into a regular file and leave conf/real.ini with its old text.
    struct stat st {};
    ASSERT_EQ(lstat("com.ini", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(read_file("conf/real.ini"), "COM2 0   9600 0 0 0 8 N 1\r\n");
}

// A name that begins like a port number would read back as "com<n>"; it is
// saved as the same device's path instead.
TEST(PortSettingsFile, NameThatLooksLikeANumberIsSavedAsItsPath) {
    TempDir dir;
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    // Both a and c are hex digits, so this name on its own would be taken for a number, as A and C
    // are in the parsing test.
    std::strcpy(port_settings_table[0].name, "acm0");
    port_settings_table[0].speed = 9600;
    ASSERT_EQ(port_settings_write(), 0);
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_STREQ(port_settings_table[0].name, "/dev/acm0");
    EXPECT_EQ(port_settings_table[0].speed, 9600u);
}

// Rights matter only to a normal user; these run in the unprivileged pass.
TEST(PortSettingsRights, FolderReadOnlyFileWritableIsRewrittenInPlace) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
    TempDir dir;
    write_file("com.ini", "COM7 0 1200\r\n");
    // Without write permission on the folder no new file can be made beside com.ini, which leaves
    // only writing into the existing one.
    chmod(dir.path.c_str(), 0555);
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    std::strcpy(port_settings_table[0].name, "COM3");
    port_settings_table[0].speed = 4800;
    port_settings_table[0].parity = 'N';
    port_settings_table[0].data_bits = 8;
    port_settings_table[0].stop_bits = 1;
    EXPECT_EQ(port_settings_write(), 0);
    EXPECT_EQ(read_file("com.ini"), "COM3 0   4800 0 0 0 8 N 1\r\n");

    // No room for the longer line (a full disk, here a size limit): nothing
    // of the old file changes, and the save says why.
    std::strcpy(port_settings_table[0].name, "/dev/serial/by-id/usb-FTDI_USB_RS485_Cable_FT0000000001-if00-port0");
    {
        // The old line has 27 bytes and fits the limit, while the new name alone is longer than
        // 40. Emptying the file before finding this out would lose the old entry, as there is no
        // second copy to fall back on.
        const FileSizeLimit limit(40);
        EXPECT_EQ(port_settings_write(), EFBIG);
    }
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(read_file("com.ini"), "COM3 0   4800 0 0 0 8 N 1\r\n");
}

TEST(PortSettingsRights, NothingWritableFailsWithTheReasonAndKeepsTheFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
    TempDir dir;
    write_file("com.ini", "COM7 0 1200\r\n");
    chmod("com.ini", 0444);
    // Both ways are now closed: the file cannot be written into, and the folder does not let it be
    // replaced.
    chmod(dir.path.c_str(), 0555);
    std::strcpy(port_settings_table[0].name, "COM3");
    EXPECT_EQ(port_settings_write(), EACCES);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(read_file("com.ini"), "COM7 0 1200\r\n");
}

TEST(PortSettingsFile, GarbageNeverCrashes) {
    TempDir dir;
    // A fixed seed gives the same junk on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        std::string junk(size_t(rng() % 4000), '\0');
        for (char& c : junk) c = char(rng());
        write_file("com.ini", junk);
        ASSERT_EQ(port_settings_read(), 1);
        // The junk may hold any byte and need not contain a line end, but a name must still be
        // terminated inside its own array.
        for (const PortSettings& s : port_settings_table) EXPECT_LT(std::strlen(s.name), sizeof s.name);
    }
    write_file("com.ini", std::string(64 * 1024, 'A'));  // one huge line, still within the size
    ASSERT_EQ(port_settings_read(), 1);
    write_file("com.ini", std::string(1 << 20, 'A'));  // no settings file is that large
    ASSERT_EQ(port_settings_read(), 0);
    EXPECT_EQ(port_settings_read_error(), kSettingsTooLarge);
    // The length of 14 carries the NUL into the file. The text then ends right after COM1, with no
    // blank behind it, and so is no entry.
    write_file("com.ini", std::string("COM1\0 0 9600\r\n", 14));
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_TRUE(cleared(port_settings_table[0])) << "a NUL ends the line's text";
}

// The other entries of com.ini survive a save of entry 0, byte for byte.
TEST(PortSettingsFile, OtherEntriesAreWrittenBackAsTheyWere) {
    TempDir dir;
    // Holds what rewriting from parsed fields would lose: a double blank, a bare line feed, a
    // trailing remark, an empty line and a last line without an end.
    const std::string others = "TCPS_5000  0 9600 0 0 0 8 N 1\n/dev/ttyUSB1 0 1200 3 1 1 7 E 2 ; spare line\r\n\r\nCOM9";
    write_file("com.ini", "COM7 0 1200\r\n" + others);
    ASSERT_EQ(port_settings_read(), 1);
    EXPECT_STREQ(port_settings_table[1].name, "TCPS_5000");
    // The copy keeps the defaults that the short COM7 line was given, which is why DTR is 1 in the
    // saved text.
    PortSettings s = port_settings_table[0];
    std::strcpy(s.name, "COM2");
    s.speed = 9600;
    ASSERT_EQ(port_settings_save(s), 0);
    EXPECT_EQ(read_file("com.ini"), "COM2 0   9600 0 1 0 8 N 1\r\n" + others);
    ASSERT_EQ(port_settings_read(), 1);
    // Saves what has just been read, so the other lines must be neither doubled nor reformatted by
    // a second pass.
    EXPECT_EQ(port_settings_save(port_settings_table[0]), 0);
    EXPECT_EQ(read_file("com.ini"), "COM2 0   9600 0 1 0 8 N 1\r\n" + others) << "a second save changes nothing";
}

// com.ini must be a regular file of a sane size: anything else is refused at
// once, without waiting on it, and a save does not replace it.
TEST(PortSettingsFile, WhatIsNoFileIsRefusedWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(mkfifo("com.ini", 0644), 0);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end. The
    // one-second bound below covers both.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_settings_read(), 0);
    EXPECT_EQ(port_settings_read_error(), kSettingsNotRegular);
    std::strcpy(port_settings_table[0].name, "COM2");
    EXPECT_EQ(port_settings_write(), kSettingsNotRegular);
    struct stat st {};
    ASSERT_EQ(lstat("com.ini", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays";
    unlink("com.ini");

    // Here the link is followed and its target is refused, because a device is not a regular file.
    ASSERT_EQ(symlink("/dev/zero", "com.ini"), 0);
    EXPECT_EQ(port_settings_read(), 0);
    EXPECT_EQ(port_settings_read_error(), kSettingsNotRegular);
    EXPECT_EQ(port_settings_write(), kSettingsNotRegular);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(std::string(port_settings_error_text(kSettingsNotRegular)).find("com.ini"), std::string::npos);

    unlink("com.ini");
    EXPECT_EQ(port_settings_read(), 0);
    // A missing file and a refused one both make the read return 0; only the error code tells them
    // apart.
    EXPECT_EQ(port_settings_read_error(), ENOENT);
}

// Root's saves: a file of another user stays theirs, and a link that
// another user could have put there is not followed.
TEST(PortSettingsRights, RootKeepsTheOwnerAndFollowsNoForeignLink) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can save a file of another user";
    TempDir dir;
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    write_file("com.ini", "COM7 0 1200\r\nCOM8 0 4800\r\n");
    ASSERT_EQ(chown("com.ini", nobody, nogroup), 0);
    ASSERT_EQ(chmod("com.ini", 0640), 0);
    // Reading first is what lets the COM8 line survive the save below.
    ASSERT_EQ(port_settings_read(), 1);
    port_settings_table[0].speed = 9600;
    ASSERT_EQ(port_settings_write(), 0);
    struct stat st {};
    ASSERT_EQ(stat("com.ini", &st), 0);
    // A new file made by root would belong to root, so owner, group and mode must be carried over
    // or the other user loses access to it.
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file("com.ini"), "COM7 0   9600 0 1 0 8 N 1\r\nCOM8 0 4800\r\n");

    // The service's folder, where its user could point com.ini anywhere.
    mkdir("state", 0755);
    ASSERT_EQ(chown("state", nobody, nogroup), 0);
    ASSERT_EQ(symlink((dir.path + "/victim").c_str(), "state/com.ini"), 0);
    // lchown changes the link itself; chown would go through it to victim, which does not exist
    // yet.
    ASSERT_EQ(lchown("state/com.ini", nobody, nogroup), 0);
    ASSERT_EQ(chdir("state"), 0);
    EXPECT_EQ(port_settings_write(), kSettingsForeignLink);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_FALSE(file_exists("victim")) << "no file is made where the link points";
    // Nor is it read through: root's own private file is not shown as the service's.
    write_file("victim", "SECRET 0 4800\r\n");
    ASSERT_EQ(chmod("victim", 0600), 0);
    ASSERT_EQ(chdir("state"), 0);
    // Root could open the file despite mode 0600, so the refusal has to come from who owns the
    // link and not from file permissions.
    EXPECT_EQ(port_settings_read(), 0);
    EXPECT_EQ(port_settings_read_error(), kSettingsForeignLink);
    EXPECT_EQ(port_settings_table[0].name[0], 0);
    ASSERT_EQ(chdir(".."), 0);
    ::unlink("victim");

    // The same link made by root in root's folder is followed, as before.
    ASSERT_EQ(lchown("state/com.ini", 0, 0), 0);
    // Link and folder both belong to root now, so the save goes through and makes victim anew,
    // after it was removed above.
    ASSERT_EQ(chown("state", 0, 0), 0);
    ASSERT_EQ(chdir("state"), 0);
    EXPECT_EQ(port_settings_write(), 0);
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_TRUE(file_exists("victim"));
}
