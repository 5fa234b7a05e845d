// Files the programs write whole (metrics, profiles, backups): a regular file
// is replaced at once; what is not one is written into, never replaced.
#include "atomic_file.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {
mode_t kind_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}
}  // namespace

TEST(AtomicFile, ARegularFileIsReplacedWhole) {
    TempDir dir;
    write_file(dir.file("m.prom"), "old\n");
    EXPECT_EQ(replace_atomically(dir.file("m.prom"), "new\n", 0644), 0);
    EXPECT_EQ(read_file(dir.file("m.prom")), "new\n");
    EXPECT_EQ(replace_atomically(dir.file("fresh"), "x", 0644), 0);
    EXPECT_EQ(read_file(dir.file("fresh")), "x");
}

TEST(AtomicFile, WhatIsNotARegularFileIsNeverReplaced) {
    TempDir dir;
    // A device node stays one.
    EXPECT_EQ(replace_atomically("/dev/null", "metrics\n", 0644), 0);
    EXPECT_EQ(kind_of("/dev/null"), mode_t(S_IFCHR));

    // A FIFO with a reader gets the text; without one it is refused, not waited on.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(replace_atomically(dir.file("fifo"), "x", 0644), ENXIO);
    std::string got;
    std::thread reader([&] { got = read_file(dir.file("fifo")); });
    int err = -1;
    for (int i = 0; i < 200 && err != 0; ++i) {  // until the reader has it open
        err = replace_atomically(dir.file("fifo"), "through the fifo\n", 0644);
        if (err) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, "through the fifo\n");
    EXPECT_EQ(kind_of(dir.file("fifo")), mode_t(S_IFIFO));

    // A folder is refused and left.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_EQ(replace_atomically(dir.file("folder"), "x", 0644), EISDIR);
    EXPECT_EQ(kind_of(dir.file("folder")), mode_t(S_IFDIR));
}

TEST(AtomicFile, ADashIsStandardOutput) {
    TempDir dir;
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    const int err = replace_atomically("-", "to standard output\n", 0644);
    ::dup2(saved, STDOUT_FILENO);
    ::close(out);
    ::close(saved);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file(dir.file("out")), "to standard output\n");
    EXPECT_FALSE(file_exists(dir.file("-")));
}
