#include "traffic_log.h"
#include "language.h"

#include "port.h"

#include "cp866.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

std::atomic<std::uint32_t> log_port_mask{0};

namespace {
std::atomic<int> log_fd{-1};  // read without the lock by logged()
bool log_enabled = true;
std::int64_t rotate_at = 0;  // 0: never
std::int64_t log_size = 0;   // of the open regular file; -1 for anything else
std::mutex rotate_mutex;     // the service thread of a converter logs too

constexpr char kLogName[] = "port.out";
constexpr char kRotatedName[] = "port.out.1";

int last_open_error = 0;  // why port.out could not be opened, or 0

int open_log() {
    // Non-blocking: a port.out that is a FIFO without a reader must not hang
    // the program (the open fails, and nothing is logged); a reader that
    // stops reading costs log lines, never a wait. Files are unaffected.
    // Never through a link: in a folder of another user it could send root's
    // appends to any file.
    const int fd = ::open(kLogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    last_open_error = fd < 0 ? errno : 0;
    if (fd < 0 && errno == ELOOP)
        port_diagnostic(_("port.out — символическая ссылка: по ней не переходят, и обмен не записывается; удалите ссылку"), 10);
    struct stat st {};
    log_size = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : -1;
    return fd;
}

// The line heads, converted to CP866 once. Their printf conversions are ASCII
// and survive the conversion unchanged.
struct Heads {
    std::string start = to_cp866("\r\nВход в программу\r\n");
    std::string send = to_cp866("\n\n %02d.%02d.%02d (%02d:%02d:%02d:%03d) Запись (порт %u)-> ");
    std::string receive = to_cp866("\n %02d.%02d.%02d (%02d:%02d:%02d:%03d) Чтение  порта %u<- ");
    std::string purge = to_cp866("\n %02d.%02d.%02d (%02d:%02d:%02d:%03d) Очистка буфера порта %u<> ");
    std::string write_error =
        to_cp866("\r\n %02d.%02d.%02d (%02d:%02d:%02d:%03d) Ошибка записи в порт %u<> (код %d)");
};

const Heads& heads() {
    static const Heads h;
    return h;
}

bool logged(unsigned port) {
    if (log_fd < 0 || port < 1 || port > 32) return false;
    return (log_port_mask.load(std::memory_order_relaxed) >> (port - 1)) & 1u;
}

void write_all(const std::string& line) {
    std::lock_guard<std::mutex> lock(rotate_mutex);
    if (log_fd < 0) return;
    if (rotate_at > 0 && log_size >= 0 && log_size + std::int64_t(line.size()) > rotate_at && log_size > 0) {
        // Only a regular file is rotated; a FIFO or a device stays as it is.
        ::close(log_fd);
        ::rename(kLogName, kRotatedName);
        log_fd = open_log();
        if (log_fd < 0) return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(log_fd, p, left);
        if (n <= 0) return;  // write errors of the log are not reported
        p += n;
        left -= size_t(n);
        if (log_size >= 0) log_size += n;
    }
}

// Appends the head with the time stamp and the port number (and a code).
void append_head(std::string& line, const std::string& format, unsigned port, int code = 0) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, format.c_str(), t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                          t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000), port, code);
    if (n > 0) line.append(buf, size_t(std::min<int>(n, sizeof buf - 1)));
}

void block_line(const std::string& head, unsigned port, const std::uint8_t* bytes, int count) {
    if (!logged(port)) return;
    static const char hex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(160 + 3 * size_t(count > 0 ? count : 0));
    append_head(line, head, port);
    for (int i = 0; i < count; ++i) {
        line.push_back(hex[bytes[i] >> 4]);
        line.push_back(hex[bytes[i] & 15]);
        line.push_back(' ');
    }
    line.push_back('\n');
    write_all(line);
}
}  // namespace

void log_configure(bool enabled, std::int64_t rotate_bytes) {
    log_enabled = enabled;
    rotate_at = rotate_bytes > 0 ? rotate_bytes : 0;
}

void log_open() {
    if (log_fd >= 0 || !log_enabled) return;
    {
        std::lock_guard<std::mutex> lock(rotate_mutex);
        log_fd = open_log();
    }
    if (log_fd >= 0) write_all(heads().start);
}

void log_close() {
    std::lock_guard<std::mutex> lock(rotate_mutex);
    if (log_fd >= 0) ::close(log_fd);
    log_fd = -1;
}

bool log_is_open() { return log_fd >= 0; }

int log_open_error() { return log_enabled ? last_open_error : 0; }

void log_send(unsigned port, const std::uint8_t* bytes, int count) {
    block_line(heads().send, port, bytes, count);
}
void log_receive(unsigned port, const std::uint8_t* bytes, int count) {
    block_line(heads().receive, port, bytes, count);
}
void log_purge(unsigned port, const std::uint8_t* bytes, int count) {
    block_line(heads().purge, port, bytes, count);
}

void log_write_error(std::uint16_t port, std::int32_t code) {
    if (!logged(port)) return;
    std::string line;
    append_head(line, heads().write_error, port, code);
    write_all(line);
}
