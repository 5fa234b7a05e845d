#include "port_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

PortSettings port_settings_table[kPortSettingsLines];

namespace {
constexpr const char kFileName[] = "com.ini";
// Longer lines are cut here and their rest skipped; no line that the
// program writes comes near it.
constexpr size_t kLineMax = 1024;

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

// The file that a save must change: com.ini itself, or the end of the chain
// of symbolic links it is, so that a link stays a link.
std::string save_target() {
    std::string path = kFileName;
    for (int hops = 0; hops < 40; ++hops) {
        char link[4096];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) break;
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
// may not. A failure part-way can leave it short, so this is the fallback.
int rewrite_in_place(const std::string& target, const std::string& content) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = write_all(fd, content);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// Writes `content` to a fresh file beside the target, flushes it and renames
// it over, then flushes the folder: the old file stays whole until the new
// one is complete on disk.
int replace_file(const std::string& content) {
    const std::string target = save_target();
    const std::string folder = folder_of(target);
    const std::string temp = folder + "/.com.ini." + std::to_string(getpid()) + ".tmp";
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if ((err == EACCES || err == EPERM || err == EROFS) && existed && ::access(target.c_str(), W_OK) == 0)
            return rewrite_in_place(target, content);
        return err;
    }
    int err = 0;
    if (existed) ::fchmod(fd, old.st_mode & 07777);  // the operator's rights on the file stay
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

// One line of the file with its line end, cut at kLineMax characters (the
// rest of a longer line is skipped); false at the end of the file.
bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (line.size() < kLineMax) line.push_back(char(c));
        if (c == '\n') return true;
    }
    return !line.empty();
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
        if (len > sizeof s.name - 1) return false;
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
    std::FILE* f = std::fopen(kFileName, "rb");
    if (!f) return 0;
    std::string line;
    for (int i = 0; i < kPortSettingsLines && read_line(f, line); ++i)
        port_settings_parse_line(line.c_str(), port_settings_table[i]);
    std::fclose(f);
    return 1;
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
    return replace_file(std::string(line, size_t(n)));
}

int port_settings_save(const PortSettings& s) {
    port_settings_table[0] = s;
    return port_settings_write();
}

bool port_settings_write_default() {
    return 0 == replace_file(std::string(kDefaultPortSettingsLine, sizeof kDefaultPortSettingsLine - 1));
}
