// RFC 2217 client ports, "RFC2217_HOST:PORT": the TCP client's connection to
// a serial server, with Telnet's Com Port Control over it, so that the
// program sets the server's line (speed, framing, modem lines) and purges
// its buffers. The data is the line's bytes with IAC doubled; what the
// server sends is split into the line's data and its answers.
#include "tcp_port.h"

#include "tcp_socket.h"
#include "traffic_log.h"
#include "transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {
using rfc2217::Bytes;

constexpr int kReceiveMax = 1024;

// Drops the connection; the next poll connects again and negotiates anew
// with the settings asked for.
void drop(PortSlot& s) {
    tcp_client_close(s);
    s.telnet.started = false;
    s.telnet.reader = rfc2217::Reader{};
}

// Sends Telnet bytes as they are; false when the connection failed.
bool send_raw(PortSlot& s, const Bytes& bytes) {
    if (bytes.empty() || !s.tcp.connected) return s.tcp.connected != 0;
    const int err = tcp_client_send(s, bytes.data(), int(bytes.size()));
    if (err == 0) return true;
    log_write_error(s.number, err);
    drop(s);
    return false;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes line_settings(const Rfc2217State& t) {
    Bytes b;
    if (t.speed != 0) {
        append(b, rfc2217::set_baud_rate(t.speed));
        append(b, rfc2217::set_data_size(t.data_bits));
        append(b, rfc2217::set_parity(t.parity));
        append(b, rfc2217::set_stop_size(t.stop_bits));
    }
    if (t.lines >= 0) {
        append(b, rfc2217::set_control((t.lines & kLineDtr) ? rfc2217::kDtrOn : rfc2217::kDtrOff));
        append(b, rfc2217::set_control((t.lines & kLineRts) ? rfc2217::kRtsOn : rfc2217::kRtsOff));
    }
    return b;
}

// Once the connection stands: the options, and the settings asked for.
void advance(PortSlot& s) {
    tcp_client_poll(s);
    if (!s.tcp.connected || s.telnet.started) return;
    s.telnet.started = true;
    s.telnet.reader = rfc2217::Reader{};
    Bytes b = rfc2217::opening();
    append(b, line_settings(s.telnet));
    send_raw(s, b);
}

int pump(PortSlot& s) {
    if (!s.tcp.connected) return 0;
    std::uint8_t buf[kReceiveMax];
    const ssize_t n = ::recv(s.tcp.sockets[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        Bytes data, answers;
        s.telnet.reader.feed(buf, int(n), data, answers);
        if (!data.empty()) s.rx.put(data.data(), int(data.size()));
        send_raw(s, answers);
        return int(data.size());
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    drop(s);  // a receive error, or the server closed the connection
    return 0;
}

void gather_late(PortSlot& s) {
    tcp_gather_late(s, pump);
    s.telnet.late = s.rx.fill() > 0;
}

// Late input was there: the server may hold more of it, and is asked to
// drop its buffers too (PURGE-DATA). A purge with nothing late sends nothing.
void drop_queued(PortSlot& s) {
    if (s.telnet.late && s.tcp.connected && s.telnet.reader.com_port_accepted())
        send_raw(s, rfc2217::purge_data(rfc2217::kPurgeBoth));
    s.telnet.late = false;
}

void write(PortSlot& s, const std::uint8_t* bytes, int count) {
    log_send(s.number, bytes, count);
    advance(s);
    if (!s.tcp.connected) {
        log_write_error(s.number, 0);
        return;
    }
    const Bytes escaped = rfc2217::escape(bytes, count);
    WriteStamp stamp(s);
    const int err = tcp_client_send(s, escaped.data(), int(escaped.size()));
    stamp.done();
    if (err) {
        log_write_error(s.number, err);
        drop(s);
    }
}

// The link stands once the server took com port control and confirmed the
// line's settings (when any were asked for).
int link_up(PortSlot& s) {
    if (!s.tcp.connected || !s.telnet.reader.com_port_accepted()) return 0;
    return s.telnet.speed == 0 || s.telnet.reader.baud_rate() != 0 ? 1 : 0;
}

int link_failure(PortSlot& s) {
    if (s.tcp.connected) return s.telnet.reader.com_port_refused() ? EPROTONOSUPPORT : 0;
    return s.tcp.link_failure;
}

PortError set_params(PortSlot& s, std::uint32_t& speed, std::uint8_t data_bits, char parity, std::uint8_t stop_bits) {
    s.telnet.speed = speed;
    s.telnet.data_bits = data_bits ? data_bits : 8;
    s.telnet.parity = parity ? parity : 'N';
    s.telnet.stop_bits = stop_bits ? stop_bits : 1;
    if (s.tcp.connected && s.telnet.started) send_raw(s, line_settings(s.telnet));
    return PortOk;
}

void set_lines(PortSlot& s, int mask, bool raise) {
    const int now = s.telnet.lines < 0 ? 0 : s.telnet.lines;
    s.telnet.lines = raise ? (now | mask) : (now & ~mask);
    if (s.tcp.connected && s.telnet.started) {
        Bytes b;
        if (mask & kLineDtr) append(b, rfc2217::set_control(raise ? rfc2217::kDtrOn : rfc2217::kDtrOff));
        if (mask & kLineRts) append(b, rfc2217::set_control(raise ? rfc2217::kRtsOn : rfc2217::kRtsOff));
        send_raw(s, b);
    }
}

PortError open(PortSlot& s, const char* name) {
    s.telnet = Rfc2217State{};
    return tcp_client_open(s, name);
}

void close(PortSlot& s) {
    drop(s);
    s.telnet = Rfc2217State{};
}

bool claims(const char* name) { return std::strncmp(name, "RFC2217_", 8) == 0; }
}  // namespace

const Transport kRfc2217Transport = {
    .kind = Rfc2217Client,
    .claims = claims,
    .moves_bytes = true,
    .open = open,
    .close = close,
    .advance = advance,
    .pump = pump,
    .read = read_through_ring,
    .wait = tcp_client_wait,
    .gather_late = gather_late,
    .drop_queued = drop_queued,
    .write = write,
    .link_up = link_up,
    .link_failure = link_failure,
    .set_params = set_params,
    .set_lines = set_lines,
};
