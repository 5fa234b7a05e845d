// The backup that a profile load makes before its first write: under the
// name both programs give it, and never over a file that is already there.
#include "profile_apply.h"
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
ApplyPlan held_plan(std::uint8_t address) {
    ApplyPlan plan;
    plan.address = address;
    plan.identity = "11 01 14";
    plan.read_at = "2026-12-16T04:50:00.000+03:00";
    plan.before.profile.channels = 0x05;
    plan.before.profile.timezone = 3;
    return plan;
}
}  // namespace

TEST(ProfileBackup, NamedAfterTheFileTheMomentAndTheAddress) {
    const ApplyBackup b{"hall.conf", "20261216T045000", "clockctl config", "COM1"};
    EXPECT_EQ(backup_name(b, 18), "hall.conf.before-20261216T045000.18");
    EXPECT_EQ(backup_name(b, 0), "hall.conf.before-20261216T045000.0");
}

TEST(ProfileBackup, NeverReplacesWhatIsThere) {
    TempDir dir;
    const ApplyBackup b{dir.file("hall.conf"), "20261216T045000", "clockctl config", "COM1"};
    const std::string base = backup_name(b, 17);
    std::string made;
    ASSERT_EQ(write_backup(b, held_plan(17), made), 0);
    EXPECT_EQ(made, base);
    const std::string first = read_file(base);
    EXPECT_NE(first.find("\nchannels = 1,3\n"), std::string::npos) << first;
    EXPECT_NE(first.find("адрес 17, идентификатор 11 01 14"), std::string::npos) << first;

    // A second load within the same second, and a third: each its own file.
    ApplyPlan other = held_plan(17);
    other.before.profile.channels = 0x80;
    ASSERT_EQ(write_backup(b, other, made), 0);
    EXPECT_EQ(made, base + ".2");
    ASSERT_EQ(write_backup(b, other, made), 0);
    EXPECT_EQ(made, base + ".3");
    EXPECT_EQ(read_file(base), first) << "the first undo is kept";
    EXPECT_NE(read_file(base + ".2").find("\nchannels = 8\n"), std::string::npos);

    // A link where the next name would be is not followed nor replaced.
    write_file(dir.file("elsewhere"), "keep\n");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (base + ".4").c_str()), 0);
    ASSERT_EQ(write_backup(b, other, made), 0);
    EXPECT_EQ(made, base + ".5");
    EXPECT_EQ(read_file(dir.file("elsewhere")), "keep\n");
}

TEST(ProfileBackup, AFolderThatCannotTakeItSaysWhy) {
    TempDir dir;
    const ApplyBackup b{dir.file("missing/hall.conf"), "20261216T045000", "clockctl config", "COM1"};
    std::string made;
    EXPECT_EQ(write_backup(b, held_plan(17), made), ENOENT);
    EXPECT_EQ(made, "");
}
