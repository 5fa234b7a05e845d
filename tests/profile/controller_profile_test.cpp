// The profile file: what it takes, what it refuses (with the line), and
// that what is written reads back the same.
#include "controller_profile.h"

#include <gtest/gtest.h>

namespace {
// Bit ch-1 of channels stands for channel ch: 0x85 is 1 + 4 + 128, so channels 1, 3 and 8. The
// offsets run 0, 3, 6 up to 21, and the 0 of channel 1 is what the file shows as off.
ControllerProfile full_profile() {
    ControllerProfile p;
    p.channels = 0x85;  // 1,3,8
    for (int ch = 0; ch < 8; ++ch) p.offsets[size_t(ch)] = std::uint8_t(ch * 3);
    p.timezone = 15;
    p.brightness = 5;
    p.sound = true;
    p.server = false;
    p.inverse = true;
    return p;
}
}  // namespace

TEST(Profile, WrittenAndReadBack) {
    const ControllerProfile p = full_profile();
    const std::string text = format_profile(p, {"from port X, address 17"});
    EXPECT_EQ(text,
              "# from port X, address 17\n"
              "channels = 1,3,8\n"
              "offset.1 = off\noffset.2 = 3\noffset.3 = 6\noffset.4 = 9\noffset.5 = 12\noffset.6 = 15\noffset.7 = 18\n"
              "offset.8 = 21\ntimezone = +15\nbrightness = 5\nsound = on\nserver = off\npolarity = inverse\n");
    const ProfileParse back = parse_profile(text);
    ASSERT_EQ(back.error, "");
    // Compared as text without the heading comment, which covers every key that is written.
    // profile_differences alone would not do, since it leaves out the keys a controller cannot
    // report.
    EXPECT_EQ(format_profile(back.profile, {}), format_profile(p, {}));
    EXPECT_TRUE(profile_differences(back.profile, p).empty());
}

// Values come back in one fixed spelling, whatever the file used: 8,1 is sorted to 1,8, a bare 5
// gains its plus sign, and blanks, a trailing comment and a carriage return are dropped.
TEST(Profile, ValuesTheKeysTake) {
    struct Case {
        const char* line;
        const char* key;
        const char* shown;  // as written back
    } cases[] = {
        {"channels = none", "channels", "none"},
        {"channels=8,1", "channels", "1,8"},
        {"  timezone\t=\t5  # hours", "timezone", "+5"},
        {"timezone = +0", "timezone", "+0"},
        {"offset.8 = 23", "offset.8", "23"},
        {"offset.1 = off", "offset.1", "off"},
        {"brightness = 0", "brightness", "0"},
        {"polarity = direct", "polarity", "direct"},
        {"sound = off\r", "sound", "off"},
    };
    for (const Case& c : cases) {
        const ProfileParse p = parse_profile(std::string("# a comment\n\n") + c.line + "\n");
        ASSERT_EQ(p.error, "") << c.line;
        EXPECT_EQ(profile_value(p.profile, c.key), std::optional<std::string>(c.shown)) << c.line;
    }
}

TEST(Profile, RefusedWithTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"channels = 1\ncolour = red\n", "строка 2: неизвестный ключ 'colour'"},
        {"timezone = +3\n\ntimezone = +4\n", "строка 3: timezone задан дважды"},
        {"channels = 1,1", "строка 1: channels: список каналов 1..8, например 1,3,8, или none, а не '1,1'"},
        {"channels = 9", "строка 1: channels: список каналов 1..8, например 1,3,8, или none, а не '9'"},
        {"channels = ", "строка 1: channels: список каналов 1..8, например 1,3,8, или none, а не ''"},
        {"offset.3 = 24", "строка 1: offset.3: от 1 до 23 или off, а не '24'"},
        {"offset.3 = 0", "строка 1: offset.3: от 1 до 23 или off, а не '0'"},
        {"offset.9 = 1", "строка 1: неизвестный ключ 'offset.9'"},
        {"timezone = +16", "строка 1: timezone: от +0 до +15, а не '+16'"},
        {"timezone = -1", "строка 1: timezone: от +0 до +15, а не '-1'"},
        {"brightness = 0x5", "строка 1: brightness: уровень от 0 до 15 (контроллер принимает от 4 до 7), а не '0x5'"},
        {"sound = yes", "строка 1: sound: on или off, а не 'yes'"},
        {"polarity on", "строка 1: не «ключ = значение»: 'polarity on'"},
    };
    for (const Case& c : cases) {
        const ProfileParse p = parse_profile(c.text);
        EXPECT_EQ(p.error, c.error) << c.text;
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the line number held in p.line.
        EXPECT_EQ(p.error.rfind("строка " + std::to_string(p.line) + ": ", 0), 0u) << "the line is kept as a number too";
        EXPECT_FALSE(p.profile.channels) << "nothing of a refused file is kept";
    }
    // The length is given because a plain C string would end at the NUL: 10 characters of text,
    // the NUL and the line feed make 12.
    EXPECT_EQ(parse_profile(std::string("sound = on\0\n", 12)).error, "строка 1: нулевой байт");
}

// Only what the controller can report is compared; what the file lacks is
// not a difference.
TEST(Profile, DifferencesOfTheReadableKeys) {
    // Two differences are left. Offset 2 is 3 here and 4 in the file, and the timezone is 15
    // against 3. Channels agree, brightness is missing from the file, and the file's sound has no
    // value on the controller's side to be compared with.
    ControllerProfile controller = full_profile();
    controller.sound.reset();
    controller.server.reset();
    controller.inverse.reset();
    ControllerProfile file;
    file.channels = 0x85;
    file.offsets[1] = 4;
    file.timezone = 3;
    file.sound = false;
    const auto d = profile_differences(controller, file);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].key, "offset.2");
    EXPECT_EQ(d[0].controller, "3");
    EXPECT_EQ(d[0].file, "4");
    EXPECT_EQ(d[1].key, "timezone");
    EXPECT_EQ(d[1].controller, "+15");
    EXPECT_EQ(d[1].file, "+3");
}

// A file saved by an editor that begins UTF-8 with a byte order mark reads
// as the same file without it; a mark anywhere else is no key.
TEST(Profile, AByteOrderMarkAtTheStartIsRead) {
    // The literal is split because a hex escape takes every hex digit after it, and the c of
    // channels would be read as part of \xBF.
    const ProfileParse marked = parse_profile("\xEF\xBB\xBF" "channels = 1,3\ntimezone = +5\n");
    ASSERT_EQ(marked.error, "");
    EXPECT_EQ(marked.profile.channels, std::uint8_t(0x05));
    EXPECT_EQ(marked.profile.timezone, std::uint8_t(5));
    // On the second line the mark becomes part of the key, which is then unknown.
    EXPECT_NE(parse_profile("channels = 1\n\xEF\xBB\xBF" "timezone = +5\n").error, "");
}
