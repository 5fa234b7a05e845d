// Shared helpers of the test suite: pseudo-terminals, temporary working
// folders, recorded diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal pair; the port layer opens `path` (the slave side) and
// the test plays the far end of the line on `master`.
struct Pty {
    int master = -1;
    int slave = -1;  // held open so that the master does not see a hang-up
    std::string path;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    void send(const Bytes& bytes) const;
    // Reads until `count` bytes arrived or `timeout_ms` passed.
    Bytes receive(size_t count, int timeout_ms = 1000) const;
    Bytes drain(int quiet_ms = 50) const;  // everything that arrives until quiet
    int queued() const;                    // bytes sent that the port's side has not read
    void hang_up();                        // closes the far end
};

// Makes a fresh folder the working directory for the life of the object.
struct TempDir {
    std::string path;
    std::string previous;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Files of this process may not grow past `bytes` for the life of the object:
// a write beyond fails with EFBIG (SIGXFSZ is ignored meanwhile).
struct FileSizeLimit {
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    unsigned long old_soft = 0;
    void (*old_handler)(int) = nullptr;
};

// Loopback sockets for TCP tests (127.0.0.0/8 only).
// Listening on 127.0.0.1 at a free port; receive_buffer > 0 makes the accepted
// sockets take that little (SO_RCVBUF), for peers that fall behind.
int loopback_listener(int backlog = 16, int receive_buffer = 0);
int port_of(int fd);                       // the local port of a socket
int free_loopback_port();                  // a port of 127.0.0.1 that was free just now
// What a peer socket receives, up to count bytes within a bounded wait;
// stops at the end of the stream.
Bytes received(int fd, size_t count, int timeout_ms = 2000);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// Diagnostics handed to the port layer's hook since the last clear.
void diagnostics_capture();
std::vector<std::string> diagnostics();
void diagnostics_clear();

std::string hex(const Bytes& b);
Bytes from_hex(const std::string& s);

// The lines of port.out after the start lines, split at their own line ends.
std::string log_without_stamps(const std::string& log_bytes);

// The directory of the built programs (set by CMake).
// Built with a sanitizer (ThreadSanitizer makes everything 5 to 15 times
// slower): the programs and the simulator answer later, and a round may
// honestly fail to prove a set within a tight threshold. Tests of timing
// then allow what such a PC does; what they check stays checked.
constexpr bool kSanitizedBuild = CLOCK_TESTS_SANITIZED;

std::string build_dir();

// Waits (bounded) until cond() holds; false when it never did.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A read of a silent port whose time-out spans the wrap of the 32-bit and
// then of the 16-bit tick counter ends when its time is up: neither at
// once nor never.
void expect_read_times_out_across_the_wraps(std::uint16_t port);

// Starts port.out afresh in the working directory, logging ports 1 to 8.
void fresh_traffic_log();
