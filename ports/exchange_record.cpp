#include "exchange_record.h"

#include "moment_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex folder_mutex;
std::string chosen_folder;

std::string records_folder() {
    std::lock_guard<std::mutex> lock(folder_mutex);
    if (!chosen_folder.empty()) return chosen_folder;
    // The same folder for every user, so that a technician's program sees
    // the service's exchanges and the other way round.
    for (const char* folder : {"/run/lock", "/var/lock", "/tmp"})
        if (::access(folder, W_OK | X_OK) == 0) return chosen_folder = folder;
    return {};
}

// The line's identity: the device a path leads to (a link in
// /dev/serial/by-id and the device are one line), else the name as given.
std::string line_identity(const std::string& port_name) {
    char real[PATH_MAX];
    if (!port_name.empty() && port_name[0] == '/' && ::realpath(port_name.c_str(), real)) return real;
    return port_name;
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}
}  // namespace

void exchange_record_set_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folder_mutex);
    chosen_folder = folder;
}

std::string exchange_record_path(const std::string& port_name) {
    const std::string folder = records_folder();
    if (folder.empty()) return {};
    char name[64];
    std::snprintf(name, sizeof name, "/clock-setup-line-%016llx",
                  static_cast<unsigned long long>(fnv1a(line_identity(port_name))));
    return folder + name;
}

void exchange_record_write(int& fd, const std::string& port_name, std::int64_t until_us) {
    if (fd < 0) {
        const std::string path = exchange_record_path(port_name);
        if (path.empty()) return;
        // Another user's record is written, never replaced: in a sticky
        // folder the kernel refuses to create over it, so it is opened as it is.
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) ::fchmod(fd, 0666);  // every user's programs record here
        }
        if (fd < 0) return;
    }
    // A fixed width: a record is rewritten in place and never half one value.
    char text[24];
    std::snprintf(text, sizeof text, "%20lld\n", static_cast<long long>(until_us));
    if (::pwrite(fd, text, 21, 0) != 21) {
        ::close(fd);
        fd = -1;
    }
}

std::int64_t exchange_record_pending(const std::string& port_name) {
    const std::string path = exchange_record_path(port_name);
    if (path.empty()) return 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, 21, 0);
    ::close(fd);
    if (n != 21) return 0;
    const long long until = std::strtoll(text, nullptr, 10);
    const std::int64_t now = mono_us();
    if (until <= now) return 0;
    return until - now > kLongestExchangeWaitUs ? now + kLongestExchangeWaitUs : until;
}
