// The record lines of sync, check-time and scan: what scripts and the
// journal read must stay parseable whatever a field holds.
#include "report_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(ReportFormat, JsonStringsAreEscaped) {
    // The length 15 takes in the literal's closing NUL after its 14 characters, so a zero byte
    // inside a string is tested too. Cyrillic text passes unescaped.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a \"quoted\" \\ word", R"("a \"quoted\" \\ word")"},
        {std::string("tab\tnew\nline\x01\x7F", 15), R"("tab\u0009new\u000aline\u0001\u007f\u0000")"},
        {"Таймаут при приеме (нет ответа)", "\"Таймаут при приеме (нет ответа)\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out);
}

TEST(ReportFormat, OneRecordTwoWays) {
    // The last two arguments of number_field are the decimals and whether a plus is shown. JSON
    // allows no leading plus, so +1203.5 in the text line becomes 1203.5 there.
    const Record r{integer_field("address", 17), text_field("status", "corrected"),
                   number_field("offset_ms", 1203.46, 1, true), number_field("after_ms", -0.25, 2, true),
                   Field{"missing", "null", false}, bool_field("set", true),
                   text_field("error", "no \"reply\" = bad")};
    EXPECT_EQ(text_line(r), R"(address=17 status=corrected offset_ms=+1203.5 after_ms=-0.25 missing=null set=true )"
                            R"(error="no \"reply\" = bad")");
    EXPECT_EQ(json_line(r), R"({"address":17,"status":"corrected","offset_ms":1203.5,"after_ms":-0.25,)"
                            R"("missing":null,"set":true,"error":"no \"reply\" = bad"})");
    // An empty value is quoted, or nothing would follow the equals sign.
    EXPECT_EQ(text_line({text_field("empty", "")}), "empty=\"\"");
}

TEST(ReportFormat, TimesCarryTheirZone) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards saved only tells
    // whether TZ was set.
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* tz;
        const char* out;
    } cases[] = {
        {"UTC0", "2026-12-15T16:30:00.123+00:00"},
        {"MSK-3", "2026-12-15T19:30:00.123+03:00"},
        {"NST+3:30", "2026-12-15T13:00:00.123-03:30"},
    };
    // POSIX zones count westward: MSK-3 is three hours ahead of UTC, so 16:30 becomes 19:30.
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(iso_time(1797352200123000LL), c.out) << c.tz;
    }
    // Later tests in this process get the old zone back, and an unset TZ stays unset, not empty.
    if (saved) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
