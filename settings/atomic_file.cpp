#include "atomic_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
// Writes the whole content to a fresh file beside `path` and flushes it;
// 0 with its name in `temp`, or the errno (and no file is left).
int write_beside(const std::string& path, const std::string& content, mode_t mode, std::string& temp) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    temp = folder + "/.clockctl.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; !err && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = n < 0 ? errno : EIO;
        else done += size_t(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlink(temp.c_str());
    return err;
}
}  // namespace

namespace {
int write_all(int fd, const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

// A stream or a device at `path`: written into, not replaced. -1 when
// `path` is a regular file or nothing, to be replaced as usual.
int write_into_special(const std::string& path, const std::string& content) {
    if (path == "-") return write_all(STDOUT_FILENO, content);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return -1;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return EINVAL;
    // A FIFO nobody reads is refused rather than waited on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = write_all(fd, content);
    ::close(fd);
    return err;
}
}  // namespace

int replace_atomically(const std::string& path, const std::string& content, mode_t mode) {
    if (const int special = write_into_special(path, content); special >= 0) return special;
    std::string temp;
    int err = write_beside(path, content, mode, temp);
    if (err) return err;
    if (std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(temp.c_str());
    return err;
}

int create_atomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string temp;
    int err = write_beside(path, content, mode, temp);
    if (err) return err;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without the flag: a hard link is made only where
        // nothing is, just as well.
        if (err == EINVAL || err == ENOSYS) err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        ::unlink(temp.c_str());
        return err;
    }
    return 0;
}

std::string file_stamp() {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &t);
    return buf;
}
