// Moving bytes through an open port: counted reads with a time-out, writes
// with transceiver switching, purges, and the pumps that fill the receive ring.
#include "moment_wait.h"
#include "port_slot.h"
#include "serial_port.h"
#include "tcp_port.h"
#include "ticks.h"
#include "traffic_log.h"
#include "usb_port.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace {
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int kind_of(const PortSlot& s) { return s.kind.load(std::memory_order_acquire); }

bool is_tcp(int kind) { return kind == TcpServer || kind == TcpClient; }

void poll_connection(PortSlot& s) {
    const int kind = kind_of(s);
    if (kind == TcpServer) tcp_server_poll(s);
    if (kind == TcpClient) tcp_client_poll(s);
}

// Waits up to ms for input to arrive on a port that is polled (TCP, USB).
void wait_for_input(PortSlot& s, int ms) {
    if (is_tcp(kind_of(s))) {
        tcp_wait_readable(s, ms);
        return;
    }
    const int before = s.rx.fill();
    for (int i = 0; i < ms && s.rx.fill() == before; ++i) sleep_ms(1);
}

// Time the line needs for count bytes at the port's speed, with room to spare.
int drain_allowance_ms(const PortSlot& s, int count) {
    const std::uint32_t baud = s.baud ? s.baud : 4800;
    return int(std::uint64_t(count) * 12u * 1000u / baud) * 2 + 100;
}

void report_lost_write(PortSlot& s, int err) {
    if (!s.write_lost_reported) {
        s.write_lost_reported = 1;
        port_diagnosticf("[%s] Потеря подключенного usb-порта", s.name);
    }
    log_write_error(s.number, err);
}
}  // namespace

int port_pump(PortSlot& s) {
    const int kind = kind_of(s);
    if (kind == TcpClient) return s.connected ? tcp_client_pump(s) : 0;
    if (kind == TcpServer) return tcp_server_pump(s);
    const int waiting = serial_input_count(s);
    if (waiting <= 0) return 0;
    std::vector<std::uint8_t> buf(static_cast<size_t>(waiting));
    const int n = serial_read_now(s, buf.data(), waiting);
    const int skip = echo_strip(s, buf.data(), n);
    if (n - skip <= 0) return 0;
    s.rx.put(buf.data() + skip, n - skip);
    return 1;
}

int port_read_nowait(PortNumber number, void* dst, std::int32_t count) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return 0;
    const int kind = kind_of(*s);
    if (kind == Stub) return 0;
    poll_connection(*s);
    if (kind != UsbConverter) port_pump(*s);
    if (s->rx.fill() < count) return 0;
    auto* out = static_cast<std::uint8_t*>(dst);
    s->rx.take(out, count);
    log_receive(number, out, count);
    return 1;
}

int port_avail(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const int kind = kind_of(*s);
    if (kind == Stub) return 0;
    if (s->usb_errors.load(std::memory_order_acquire) > 100) {
        usb_port_recover(number);
        return 0;
    }
    poll_connection(*s);
    if (kind != UsbConverter) port_pump(*s);
    return s->rx.fill();
}

int port_read(PortNumber number, void* dst, std::int32_t count, std::int32_t timeout_ms) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return 0;
    const int kind = kind_of(*s);
    if (kind == Stub) return 0;
    auto* out = static_cast<std::uint8_t*>(dst);

    int taken = s->rx.take(out, count);
    if (taken > 0) {
        log_receive(number, out, taken);
        if (taken == count) return 1;
        out += taken;
        count -= taken;
    }

    if (kind == Serial) {
        // The echo of our own request on a two-wire line comes first: drop
        // it within the same time-out, or it would be taken for the reply.
        // Only what has arrived is read, so a line without echo does not
        // wait for bytes that never come.
        const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(std::max(timeout_ms, 0));
        int got = 0;
        while (got < count) {
            std::uint8_t buf[256];
            const int want = int(std::min<std::uint32_t>(s->echo_skip + std::uint32_t(count - got), sizeof buf));
            const int n = serial_read_some(*s, buf, want, deadline_remaining_ms(deadline));
            if (n == 0) break;
            const int skip = echo_strip(*s, buf, n);
            const int data = n - skip;
            const int use = std::min(data, count - got);
            std::memcpy(out + got, buf + skip, size_t(use));
            got += use;
            if (data > use) s->rx.put(buf + skip + use, data - use);  // the next read's first bytes
        }
        if (got == count) {
            log_receive(number, out, count);
            return 1;
        }
        if (got > 0) s->rx.put(out, got);  // delivered first by the next read
        return 0;
    }

    const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(timeout_ms);
    for (;;) {
        if (port_avail(number) >= count) {
            port_read_nowait(number, out, count);
            return 1;
        }
        wait_for_input(*s, 10);
        if (deadline_passed(deadline)) return 0;
    }
}

namespace {
// Records when a write of the caller's thread put its first byte on the way.
struct WriteStamp {
    PortSlot& s;
    std::int64_t before = mono_us();
    explicit WriteStamp(PortSlot& slot) : s(slot) {}
    void done() {
        s.write_spread_us.store(std::int32_t(mono_us() - before), std::memory_order_relaxed);
        s.write_moment_us.store(before, std::memory_order_release);
    }
};
}  // namespace

int port_write_at(PortNumber number, const void* src, std::int32_t count, std::int64_t at_us) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    if (kind_of(*s) == UsbConverter) {
        const int r = usb_port_write_at(*s, bytes, count, at_us);
        if (r != 0) log_send(number, bytes, count);
        if (r < 0) log_write_error(number, 0);
        return r;
    }
    // Serial and TCP: the bytes leave when written; nothing is sent when
    // the moment could not be kept.
    const UrgentScope urgent;
    if (wait_for_moment_us(at_us) > kWriteAtLateUs) return 0;
    port_write(number, src, count);
    return 1;
}

int port_last_write_moment(PortNumber number, std::int64_t* at_us, std::int32_t* spread_us) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const std::int64_t at = s->write_moment_us.load(std::memory_order_acquire);
    if (at == 0) return 0;
    if (at_us) *at_us = at;
    if (spread_us) *spread_us = s->write_spread_us.load(std::memory_order_relaxed);
    return 1;
}

void port_write(PortNumber number, const void* src, std::int32_t count) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return;
    const int kind = kind_of(*s);
    if (kind == Stub) {
        WriteStamp(*s).done();
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(src);

    switch (kind) {
        case UsbConverter: {
            const bool queued = usb_port_queue(*s, bytes, count);
            log_send(number, bytes, count);
            if (!queued) log_write_error(number, 0);
            return;
        }
        case TcpServer: {
            tcp_server_poll(*s);
            WriteStamp stamp(*s);
            tcp_server_send(*s, bytes, count);
            stamp.done();
            log_send(number, bytes, count);
            return;
        }
        case TcpClient:
            log_send(number, bytes, count);
            tcp_client_poll(*s);
            if (!s->connected) {
                log_write_error(number, 0);
                return;
            }
            {
                WriteStamp stamp(*s);
                const int err = tcp_client_send(*s, bytes, count);
                stamp.done();
                if (err) {
                    s->connected = 0;
                    log_write_error(number, err);
                }
            }
            return;
        default:
            break;
    }

    // Serial: a two-wire transceiver is switched to transmit around the block
    // and back once the last stop bit has left the line.
    const std::uint8_t type = s->transceiver;
    const bool switched = type != 0 && type != 5;
    if (switched) transceiver_transmit(number, type);
    WriteStamp stamp(*s);
    int err = serial_write(*s, bytes, count);
    stamp.done();
    if (switched) {
        const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(drain_allowance_ms(*s, count));
        while (!port_tx_empty(number) && !deadline_passed(deadline)) sleep_ms(1);
        transceiver_receive(number, type);
        if (type <= 4) echo_expect(*s, bytes, count);
    }
    if (err) report_lost_write(*s, err);
    log_send(number, bytes, count);
}

int port_tx_empty(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 1;
    switch (kind_of(*s)) {
        case Stub:
        case TcpServer:
        case TcpClient:
            return 1;
        case UsbConverter:
            return s->tx.fill() == 0;
        default:
            return serial_output_empty(*s);
    }
}

void port_purge(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return;
    const int kind = kind_of(*s);
    if (kind == Stub) return;
    poll_connection(*s);
    if (is_tcp(kind)) {
        // A late reply may still sit in the socket: it is purged too, or the
        // next request would read it as its own.
        for (int round = 0; round < 16 && s->rx.fill() < kRingSize / 2; ++round) {
            const int before = s->rx.fill();
            port_pump(*s);
            if (s->rx.fill() == before) break;
        }
    }

    const int n = s->rx.fill();
    if (n != 0) {
        const std::uint32_t mask = log_port_mask.load(std::memory_order_relaxed);
        if (mask != 0) {
            std::vector<std::uint8_t> buf(static_cast<size_t>(n));
            log_port_mask.store(0, std::memory_order_relaxed);
            port_read_nowait(number, buf.data(), n);
            log_port_mask.store(mask, std::memory_order_relaxed);
            log_purge(number, buf.data(), n);
        }
        s->rx.drop_all();
    }
    if (kind == UsbConverter || is_tcp(kind)) return;

    const int waiting = serial_input_count(*s);
    if (waiting > 0) {
        std::vector<std::uint8_t> buf(static_cast<size_t>(waiting));
        int got = serial_read_now(*s, buf.data(), waiting);
        if (got > 0 && log_port_mask.load(std::memory_order_relaxed) != 0) log_purge(number, buf.data(), got);
    }
}

int port_link_up(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    switch (kind_of(*s)) {
        case TcpClient: return s->connected ? 1 : 0;
        case TcpServer:
            for (int sock : s->sockets)
                if (sock >= 0) return 1;
            return 0;
        default: return 1;
    }
}

void port_wait(PortNumber number, int ms) {
    PortSlot* s = port_slot(number);
    if (!s || ms <= 0) return;
    if (kind_of(*s) == Serial || kind_of(*s) == Stub) {
        sleep_ms(ms);
        return;
    }
    wait_for_input(*s, ms);
}
