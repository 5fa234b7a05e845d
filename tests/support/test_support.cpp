#include "test_support.h"

#include "port.h"
#include "ticks.h"
#include "traffic_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

Pty::Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode stops the terminal layer from echoing, translating line ends or acting on control
    // bytes, so binary frames pass unchanged.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    path = ttyname(slave);
    // Reads and writes on the master now return at once; the methods below wait in poll() instead,
    // which takes a time limit.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

void Pty::send(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += size_t(n);
        else {
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

Bytes Pty::receive(size_t count, int timeout_ms) const {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count) {
        std::uint8_t buf[512];
        // Asks for no more than is still missing, so surplus bytes stay queued for the next call.
        ssize_t n = read(master, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, int(left));
    }
    return out;
}

int Pty::queued() const {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
}

Bytes Pty::drain(int quiet_ms) const {
    Bytes out;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The quiet time starts anew after each chunk, so the whole call can take longer than
        // quiet_ms.
        if (poll(&p, 1, quiet_ms) <= 0) break;
        std::uint8_t buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void Pty::hang_up() {
    if (master >= 0) close(master);
    // The -1 keeps the destructor from closing a descriptor number that may be in use again by
    // then.
    master = -1;
    if (slave >= 0) close(slave);
    slave = -1;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/clocktest.XXXXXX";
    path = mkdtemp(tmpl);
    previous = fs::current_path();
    fs::current_path(path);
}

TempDir::~TempDir() {
    // The process leaves the folder before it is deleted. The error_code form of remove_all
    // reports a failure without throwing out of the destructor.
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

namespace {
std::mutex diag_mutex;
std::vector<std::string> diag_lines;
void record(const char* text, int level) {
    std::lock_guard lock(diag_mutex);
    // A level other than 10 is marked in the text, so a test that compares the whole line fails on
    // it.
    diag_lines.push_back(std::string(text) + (level == 10 ? "" : " (level?)"));
}
}  // namespace

void diagnostics_capture() { port_set_diagnostic_hook(record); }
std::vector<std::string> diagnostics() {
    std::lock_guard lock(diag_mutex);
    return diag_lines;
}
void diagnostics_clear() {
    std::lock_guard lock(diag_mutex);
    diag_lines.clear();
}

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

Bytes from_hex(const std::string& s) {
    Bytes b;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok) b.push_back(std::uint8_t(std::stoul(tok, nullptr, 16)));
    return b;
}

std::string log_without_stamps(const std::string& log_bytes) {
    // Matches stamps such as "05.03.24 (09:07:03:250)"; the text around them and the line ends
    // stay as they are.
    static const std::regex stamp(R"(\d\d\.\d\d\.\d\d \(\d\d:\d\d:\d\d:\d\d\d\))");
    return std::regex_replace(log_bytes, stamp, "STAMP");
}

std::string build_dir() { return CLOCK_BUILD_DIR; }

void fresh_traffic_log() {
    // Closed before the unlink, since a log still open would go on writing to the deleted file.
    // The name is relative, so a TempDir has to be in place before this call.
    log_close();
    unlink("port.out");
    log_open();
    log_port_mask = 0xFF;
}

void expect_read_times_out_across_the_wraps(std::uint16_t port) {
    using namespace std::chrono_literals;
    // Each start lies 51 ticks before a wrap: 0xFFFFFFCD runs to 0, and 0x0001FFCD to 0x00020000,
    // where the low 16 bits become 0. Both wraps fall about halfway through the 100 ms time-out.
    for (std::uint32_t at : {0xFFFFFFFFu - 50, 0x0001FFFFu - 50}) {
        ms_ticks_set(at);
        const auto start = std::chrono::steady_clock::now();
        std::uint8_t b = 0;
        EXPECT_EQ(port_read(port, &b, 1, 100), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 95ms) << std::hex << at;
        EXPECT_LT(took, 5s) << std::hex << at;
    }
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    // Ignored before the limit drops, because the default action of SIGXFSZ ends the process.
    old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    old_soft = r.rlim_cur;
    // Only the soft limit goes down; the hard limit stays, so the destructor can raise the soft
    // one again.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = old_soft;
    setrlimit(RLIMIT_FSIZE, &r);
    ::signal(SIGXFSZ, old_handler);
}

int loopback_listener(int backlog, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen(), since accepted sockets take their buffer size from the listener.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel picks a free one, which port_of() then reads
    // back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int free_loopback_port() {
    const int fd = loopback_listener();
    const int port = port_of(fd);
    close(fd);
    return port;
}

Bytes received(int fd, size_t count, int timeout_ms) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), MSG_DONTWAIT);
        // 0 is the peer's end of stream and -1 an error; either way the bytes gathered so far are
        // returned.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}
