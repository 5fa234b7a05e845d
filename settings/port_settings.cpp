#include "port_settings.h"

#include "file_errors.h"
#include "language.h"
#include "port_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

PortSettings port_settings_table[kPortSettingsLines];

namespace {
// The file read and saved; com.ini of the working folder unless told.
std::string settings_file = "com.ini";
// Longer lines are cut here and their rest skipped; no line that the
// program writes comes near it.
constexpr size_t kLineMax = 1024;
// A com.ini is a few hundred bytes; anything much larger is not one.
constexpr size_t kFileMax = 64 * 1024;

// The file's bytes after entry 0, written back as they were read.
std::string following_lines;
int last_read_error = 0;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void set_defaults(PortSettings& s) {
    std::memset(&s, 0, sizeof s);
    s.transceiver = 0;
    s.dtr = 1;
    s.rts = 0;
    s.data_bits = 8;
    s.parity = 'N';
    s.stop_bits = 1;
}

int write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

std::string folder_of(const std::string& path);

// Whether a link may be followed: only one that the user running the program
// (or root) owns, in a folder that they (or root) own, so that root writes
// through no link that someone else could have put there.
bool link_may_be_followed(const std::string& link) {
    struct stat l {}, folder {};
    if (::lstat(link.c_str(), &l) != 0 || ::stat(folder_of(link).c_str(), &folder) != 0) return false;
    const uid_t me = ::geteuid();
    return (l.st_uid == me || l.st_uid == 0) && (folder.st_uid == me || folder.st_uid == 0);
}

// The file that a save must change: com.ini itself, or the end of the chain
// of symbolic links it is, so that a link stays a link. Empty when a link
// on the way may not be followed.
std::string save_target() {
    std::string path = settings_file;
    for (int hops = 0; hops < 40; ++hops) {
        char link[4096];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) break;
        if (!link_may_be_followed(path)) return {};
        link[n] = 0;
        if (link[0] == '/') {
            path = link;
        } else {
            const size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
    }
    return path;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the file in place: for a file that may be written in a folder that
// may not. The new length is reserved before a byte changes, so a full disk
// (or a file size limit) leaves the old file as it was.
int rewrite_in_place(const std::string& target, const std::string& content) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = content.empty() ? 0 : ::posix_fallocate(fd, 0, off_t(content.size()));
    for (size_t done = 0; !err && done < content.size();) {
        const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = n < 0 ? errno : EIO;
        else done += size_t(n);
    }
    if (!err && ::ftruncate(fd, off_t(content.size())) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// Writes `content` to a fresh file beside the target, flushes it and renames
// it over, then flushes the folder: the old file stays whole until the new
// one is complete on disk.
int replace_file(const std::string& content) {
    const std::string target = save_target();
    if (target.empty()) return kSettingsForeignLink;
    const std::string folder = folder_of(target);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) return kSettingsNotRegular;
    // A fresh name that nobody can have prepared (O_EXCL), never a link.
    std::string temp = folder + "/.com.ini.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if ((err == EACCES || err == EPERM || err == EROFS) && existed && ::access(target.c_str(), W_OK) == 0)
            return rewrite_in_place(target, content);
        return err;
    }
    int err = 0;
    if (existed) {
        ::fchmod(fd, old.st_mode & 07777);  // the operator's rights on the file stay
        // And its owner: a file of the service's user saved by root stays
        // the service's. Only root can give a file away; others keep theirs.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            const int refused = ::fchown(fd, old.st_uid, old.st_gid);
            (void)refused;  // a normal user's own file is the one they save
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    err = write_all(fd, content);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && std::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return err;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        if (::fsync(dir) != 0 && errno != EINVAL) err = errno;
        ::close(dir);
    }
    return err;
}

// The whole file, read without waiting on it: a regular file of at most
// kFileMax bytes. 0, an errno value, or one of the kSettings codes.
int read_file(std::string& content) {
    content.clear();
    // A link is read through only as it would be saved through: one that
    // another user could have put there is not followed (by root neither).
    if (save_target().empty()) return kSettingsForeignLink;
    const int fd = ::open(settings_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = kSettingsNotRegular;
    char buf[4096];
    while (!err) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        content.append(buf, size_t(n));
        if (content.size() > kFileMax) err = kSettingsTooLarge;
    }
    ::close(fd);
    if (err) content.clear();
    return err;
}

// The line of the text that begins at `at`, with its line end, cut at
// kLineMax characters (the rest of a longer line is skipped); `at` moves to
// the next line. False at the end of the text.
bool next_line(const std::string& text, size_t& at, std::string& line) {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    line = text.substr(at, std::min(end - at, kLineMax));
    at = end;
    return true;
}
}  // namespace

namespace {
bool is_name_form(const char* p) {
    return !is_hex(p[0]) || ((p[0] == 'C' || p[0] == 'c') && (p[1] == 'O' || p[1] == 'o'));
}
}  // namespace

bool port_settings_parse_line(const char* line, PortSettings& out) {
    std::memset(&out, 0, sizeof out);
    PortSettings s;
    set_defaults(s);
    unsigned long reserved = 0, speed = 0;
    long transceiver = s.transceiver, dtr = s.dtr, rts = s.rts, data_bits = s.data_bits;
    long stop_bits = s.stop_bits;
    char parity = s.parity;

    const char* p = line;
    while (*p == ' ') ++p;
    if (is_name_form(p)) {
        const char* space = std::strchr(p, ' ');
        if (!space || space == p) return false;  // a name alone, or a blank line
        const size_t len = size_t(space - p);
        // A cut name would open some other device: such a line is unusable.
        if (len > kPortNameLongest) return false;
        std::memcpy(s.name, p, len);
        s.name[len] = 0;
        std::sscanf(space + 1, "%lu %lu %ld %ld %ld %ld %c %ld", &reserved, &speed, &transceiver, &dtr, &rts,
                    &data_bits, &parity, &stop_bits);
    } else {
        unsigned long number = 0;
        std::sscanf(p, "%lX %lu %lu %ld %ld %ld %ld %c %ld", &number, &reserved, &speed, &transceiver, &dtr, &rts,
                    &data_bits, &parity, &stop_bits);
        if (number != 0) std::snprintf(s.name, sizeof s.name, "com%d", int(number));
    }
    s.speed = std::uint32_t(speed);
    s.transceiver = std::int8_t(transceiver & 0xFF);
    s.dtr = std::uint8_t(dtr & 1);
    s.rts = std::uint8_t(rts & 1);
    s.data_bits = std::uint8_t(data_bits & 0xFF);
    s.parity = parity;
    s.stop_bits = std::uint8_t(stop_bits & 0xFF);
    out = s;
    return true;
}

std::int16_t port_settings_read() {
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    following_lines.clear();
    std::string content;
    last_read_error = read_file(content);
    if (last_read_error) return 0;
    size_t at = 0;
    std::string line;
    for (int i = 0; i < kPortSettingsLines && next_line(content, at, line); ++i) {
        port_settings_parse_line(line.c_str(), port_settings_table[i]);
        if (i == 0) following_lines = content.substr(at);
    }
    return 1;
}

int port_settings_read_error() { return last_read_error; }

const char* port_settings_error_text(int err) {
    switch (err) {
        case kSettingsNotRegular:
            return _("com.ini не обычный файл (канал FIFO, устройство или папка): он не читается и не заменяется; "
                     "удалите его и настройте порт заново (clockctl port set NAME или окно настройки порта)");
        case kSettingsTooLarge:
            return _("com.ini больше 64 КиБ: это не файл настроек; удалите его и настройте порт заново");
        case kSettingsForeignLink:
            return _("com.ini — символическая ссылка другого пользователя или лежит в папке другого пользователя: по "
                     "ней не переходят; положите на её место сам файл или сохраняйте от имени владельца папки");
        default: {
            thread_local std::string text;
            text = file_error_text(err);
            return text.c_str();
        }
    }
}

int port_settings_write() {
    const PortSettings& s = port_settings_table[0];
    // A name that begins like a port number ("acm0") would read back in the
    // number form; the port layer opens such a name as /dev/<name>.
    const bool as_path = s.name[0] && !is_name_form(s.name);
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s%s 0 %6d %d %d %d %d %c %d\r\n", as_path ? "/dev/" : "", s.name,
                          int(s.speed),
                          int(s.transceiver), int(s.dtr), int(s.rts), int(s.data_bits), s.parity,
                          int(s.stop_bits));
    if (n <= 0 || n >= int(sizeof line)) return EINVAL;
    // The other entries go back as they were read, byte for byte.
    return replace_file(std::string(line, size_t(n)) + following_lines);
}

int port_settings_save(const PortSettings& s) {
    port_settings_table[0] = s;
    return port_settings_write();
}

bool port_settings_write_default() {
    following_lines.clear();
    return 0 == replace_file(std::string(kDefaultPortSettingsLine, sizeof kDefaultPortSettingsLine - 1));
}

void port_settings_use_file(const std::string& path) { settings_file = path.empty() ? "com.ini" : path; }

const std::string& port_settings_file() { return settings_file; }
