// One entry of the port table and the receive/transmit rings. Internal to the
// port layer.
#pragma once

#include "port.h"
#include "rfc2217.h"
#include "tcp_name.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct Transport;
struct TcpResolution;

constexpr int kRingSize = 10000;
constexpr int kTcpClients = 16;
constexpr int kEchoMax = 640;  // two of the longest requests

// A ring of kRingSize bytes with one producer (moves head) and one consumer
// (moves tail). Indices are published already wrapped, with release order
// after the bytes they cover, so that the USB service thread and the caller's
// thread can share a ring without a lock.
struct Ring {
    std::uint8_t* data = nullptr;
    std::atomic<std::uint16_t> head{0};
    std::atomic<std::uint16_t> tail{0};

    bool allocate();
    void release();
    void reset() {
        head.store(0, std::memory_order_relaxed);
        tail.store(0, std::memory_order_relaxed);
    }
    int fill() const;
    // Producer side: append bytes, as many as there is room for (9999 in
    // all); returns how many were stored.
    int put(const std::uint8_t* src, int count);
    // Consumer side: take up to count bytes, returns how many were taken.
    int take(std::uint8_t* dst, int count);
    // Consumer side: drop everything that is there now.
    void drop_all() { tail.store(head.load(std::memory_order_acquire), std::memory_order_release); }
};

enum TimedState : int {
    TimedNone = 0,
    TimedPending,    // queued, waiting for its moment
    TimedSending,    // the service thread is handing it over
    TimedSent,       // handed over on time
    TimedLate,       // the moment had passed: nothing sent
    TimedFailed,     // a request failed: part of it may be on the line
    TimedWithdrawn,  // the writer gave up waiting: to be dropped unsent
};

// A serial line: the tty's file descriptor.
struct SerialState {
    int fd = -1;
    bool rs485_on = false;  // the kernel's RS-485 mode was switched on at this open
};

// A TCP server (listener and up to kTcpClients accepted clients) or client
// (sockets[0], and the server it connects to).
struct TcpState {
    int listener = -1;
    int sockets[kTcpClients] = {};
    // A server's clients: when each was accepted (CLOCK_MONOTONIC, us), and
    // whether it has sent a byte since.
    std::int64_t accepted_us[kTcpClients] = {};
    bool spoke[kTcpClients] = {};
    bool full_said = false;  // "every place taken" said once until a place frees
    std::uint32_t connected = 0;
    std::uint32_t connecting = 0;
    std::uint32_t connect_failures = 0;
    // Why the client's last round over every address of its server failed
    // (an errno, or a failed name look-up's EAI_ code, which is negative); 0 once connected.
    int link_failure = 0;
    int last_attempt_error = 0;
    // A client's connects in flight, one per address tried, raced as RFC 8305
    // ("Happy Eyeballs") races them: a black-holed first address does not
    // hold the next one up. The first to stand becomes sockets[0].
    struct Attempt {
        int fd = -1;
        std::uint16_t deadline = 0;  // on the 16-bit tick: given up then
        std::uint32_t started_ms = 0;
    };
    static constexpr int kRacing = 4;
    Attempt attempts[kRacing];
    TcpServerName server;  // where it listens, and whom it serves
    TcpClientName client;  // the server it connects to
    // The client's addresses of its server, looked up when the link is made
    // (on a thread of its own for a name), and the one being tried.
    std::shared_ptr<TcpResolution> resolution;
    std::uint32_t resolve_started = 0;  // ms tick
    std::uint32_t resolve_retry = 0;    // ms tick before which a failed look-up is not repeated
    int address_index = 0;
};

// A channel of a USB converter, served by the USB service thread.
struct UsbState {
    void* handle = nullptr;  // the library's device handle
    std::int8_t sub_port = 0;
    std::uint32_t crystal_hz = 0;
    std::uint32_t device_serial = 0;
    std::atomic<std::uint32_t> errors{0};  // failed requests in a row
    Ring tx;
    // Bytes ever queued (the writer's count) and ever taken (the service
    // thread's); the write to stamp begins at byte stamp_byte.
    std::uint64_t tx_queued_total = 0;
    std::uint64_t tx_taken_total = 0;
    std::atomic<std::uint64_t> stamp_byte{~std::uint64_t(0)};
    // A timed write, whose first block the service thread hands over at
    // timed_at_us (monotonic); it begins at byte timed_first_byte.
    std::atomic<std::int64_t> timed_at_us{0};
    std::atomic<std::uint64_t> timed_first_byte{0};
    std::atomic<int> timed_count{0};
    std::atomic<int> timed_state{0};  // TimedState
};

// An RFC 2217 client's Telnet side, over the TCP client's connection.
struct Rfc2217State {
    rfc2217::Reader reader;
    bool started = false;  // the opening and the settings went out on this connection
    // The settings asked for (0: none yet), sent once the connection stands.
    std::uint32_t speed = 0;
    std::uint8_t data_bits = 8, stop_bits = 1;
    char parity = 'N';
    int lines = -1;  // the modem lines asked for (kLineDtr | kLineRts), -1: none
    bool late = false;  // the last purge found late input
};

struct PortSlot {
    // Our own bytes that a two-wire line may send back: echo_skip of them,
    // from echo_sent[echo_at] on, still to come.
    std::uint32_t echo_skip = 0;
    std::uint16_t echo_at = 0;
    std::uint8_t echo_sent[kEchoMax] = {};
    char name[kPortNameMax + 1] = {};
    Ring rx;
    std::uint32_t in_use = 0;
    std::uint8_t transceiver = 0;
    std::uint8_t write_lost_reported = 0;
    std::atomic<std::int8_t> kind{Serial};
    // The line settings last applied.
    std::uint32_t baud = 0;
    std::uint8_t data_bits = 0;
    char parity = 0;
    std::uint8_t stop_bits = 0;
    std::uint16_t number = 0;  // this slot's PortNumber

    // When the first byte of the latest write went to the line (serial, TCP)
    // or was handed to the converter (USB), in CLOCK_MONOTONIC microseconds,
    // and how long that hand-over took; 0 while not known.
    std::atomic<std::int64_t> write_moment_us{0};
    std::atomic<std::int32_t> write_spread_us{0};

    // The record of this line's exchange in flight, held open once written.
    int exchange_record_fd = -1;

    // The transport the port was opened as. A converter's channel that lost
    // its device turns into a port without one (kind Serial), yet its health
    // is still asked of the converter, which may come back.
    const Transport* opened_as = nullptr;

    // Each transport's own state.
    SerialState serial;
    TcpState tcp;
    Rfc2217State telnet;
    UsbState usb;

    void clear();  // back to the all-zero state of a fresh table
};

// The slot of an open port, or nullptr for 0, out-of-range or free numbers.
PortSlot* port_slot(PortNumber number);
// The slot at a table index (0..31), open or not.
PortSlot& port_slot_at(int index);

// Formats a diagnostic text and hands it to the hook with level 10.
void port_diagnosticf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "command, pid N" of a process that holds a port, into text; 1.
int holder_text(long pid, char* text, int size);
// A diagnostic of a failed system call: `format` takes the port's name and
// the errno, and the error's name in the reader's language follows it
// ("... ошибка 98 (адрес уже занят другой программой)").
void port_diagnostic_system(const char* format, const char* name, int err);

// Reads a decimal number the way port names carry them: leading blanks
// skipped, optional sign, digits up to the first other character; no digits: 0.
std::int32_t port_name_number(const char* text);

// The echo of a two-wire line: what was written is remembered, and received
// bytes are dropped only while they equal it byte for byte. The first byte
// that differs ends the echo and belongs to the reply, so lines that do not
// echo at all read their replies unchanged.
void echo_expect(PortSlot& slot, const std::uint8_t* sent, int count);
// The number of leading bytes of buf that were echo (removed from the
// expectation); the rest is received data.
int echo_strip(PortSlot& slot, const std::uint8_t* buf, int count);
void echo_forget(PortSlot& slot);
