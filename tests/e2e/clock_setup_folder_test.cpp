// clock-setup's working folder, as the desktop menu and a technician start it.
#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(ClockSetupFolder, UserFolderIsMadeAndUsed) {
    TempDir dir;
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.file("data"), "QT_QPA_PLATFORM=offscreen"};
    // The window stays up until closed: the run is cut short, its folder stays.
    run_process({program("clock-setup"), "--user-folder"}, dir.path, 2500, env);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("data/clock-setup").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(file_exists(dir.file("data/clock-setup/port.out"))) << "the traffic log goes to the user folder";
    EXPECT_FALSE(file_exists(dir.file("port.out"))) << "not to the folder it was started in";
}

TEST(ClockSetupFolder, AFolderThatIsNotThereIsRefused) {
    TempDir dir;
    const ProcessResult r = run_process({program("clock-setup"), "-C", dir.file("missing")}, dir.path, 5000,
                                        {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
    EXPECT_EQ(run_process({program("clock-setup"), "-C"}, dir.path, 5000).exit_code, 2);
}

// Started plainly in a folder without com.ini, the window guides as the
// menu start does: the port dialog in front, no default com.ini written
// behind the user's back (the boxes' start-up writes one).
TEST(ClockSetupFolder, APlainStartWithoutComIniGuidesAndWritesNothing) {
    TempDir dir;
    run_process({program("clock-setup")}, dir.path, 2500, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(file_exists(dir.file("port.out"))) << "it did start";
    EXPECT_FALSE(file_exists(dir.file("com.ini")));
}
