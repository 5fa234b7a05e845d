/*
 * Moves a profile between disk and memory. Reading checks the kind and size of the file, collects
 * its text and gives it to parse_profile; the caller's profile is assigned only once all of it has
 * parsed. Writing passes finished text to one of two helpers: one replaces what is at the path,
 * the other refuses a taken name.
 */
#include "profile_file.h"

#include "atomic_file.h"
#include "file_errors.h"
#include "language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr off_t kLargestProfile = 64 * 1024;
}  // namespace

bool read_profile_file(const std::string& path, ControllerProfile& out, std::string& error) {
    // Not blocking on a FIFO or a device given by mistake.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = file_error_text(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read next.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestProfile;
    if (ok) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        // n is 0 only at the end of the file and negative after an error. The size is checked
        // again because the file may have grown since fstat.
        ok = n == 0 && text.size() <= size_t(kLargestProfile);
    }
    ::close(fd);
    if (!ok) {
        error = _("не файл настроек: нужен обычный файл не больше 64 КиБ");
        return false;
    }
    const ProfileParse p = parse_profile(text);
    if (!p.error.empty()) {
        error = p.error;
        return false;
    }
    out = p.profile;
    return true;
}

std::vector<std::string> profile_header(const char* written_by, const std::string& port, int address,
                                        const std::string& identity, const std::string& read_at) {
    return {format_text(_("настройки контроллера, записанные %s"), written_by),
            identity.empty() ? format_text(_("порт %s, адрес %d"), port.c_str(), address)
                             : format_text(_("порт %s, адрес %d, идентификатор %s"), port.c_str(), address,
                                           identity.c_str()),
            format_text(_("прочитаны %s"), read_at.c_str())};
}

int write_profile_file(const std::string& path, const ControllerProfile& p, const std::vector<std::string>& header) {
    return replace_atomically(path, format_profile(p, header), 0644);
}

int create_profile_file(const std::string& path, const std::string& text) {
    return create_atomically(path, text, 0644);
}
