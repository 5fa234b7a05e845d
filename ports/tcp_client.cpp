// TCP client ports, "TCPC_HOST:PORT": we connect to the controller's gateway.
// The host's addresses are looked up when the link is made, a name on a
// thread of its own so that no port operation waits for a name server; then
// each address is tried in turn until one connects. No call blocks: looking
// up and connecting make progress in the polls that the port operations run
// first.
#include "tcp_port.h"

#include "tcp_name.h"
#include "tcp_socket.h"
#include "ticks.h"
#include "traffic_log.h"
#include "transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {
constexpr int kConnectGiveUpMs = 10000;
// A connect not done by then has the next address tried beside it (RFC 8305
// suggests 250 ms).
constexpr std::uint32_t kNextAttemptAfterMs = 250;
constexpr int kLookUpGiveUpMs = 10000;
constexpr int kLookUpRetryMs = 1000;  // a failed look-up is not repeated sooner
constexpr int kClientReceiveMax = 1024;
constexpr std::uint32_t kFailuresPerText = 1000;
}  // namespace

// The addresses of the client's server, filled in by whoever looks them up.
struct TcpResolution {
    std::mutex m;
    bool done = false;
    int error = 0;  // a getaddrinfo error
    addrinfo* list = nullptr;
    ~TcpResolution() {
        if (list) freeaddrinfo(list);
    }
};

namespace {
std::atomic<TcpResolver> resolver{::getaddrinfo};

std::uint32_t now_ms() { return ms_ticks.load(std::memory_order_relaxed); }

bool is_numeric(const char* host) {
    std::uint8_t scratch[16];
    return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

// Starts the look-up of the server's addresses: at once for a numeric
// address, which needs no name server; on a thread of its own for a name.
void start_look_up(PortSlot& s) {
    auto r = std::make_shared<TcpResolution>();
    s.tcp.resolution = r;
    s.tcp.resolve_started = now_ms();
    s.tcp.address_index = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string host = s.tcp.client.host;
    const std::string port = std::to_string(s.tcp.client.port);
    if (is_numeric(host.c_str())) {
        hints.ai_flags |= AI_NUMERICHOST;
        r->error = resolver.load()(host.c_str(), port.c_str(), &hints, &r->list);
        r->done = true;
        return;
    }
    try {
        std::thread([r, host, port, hints, look_up = resolver.load()] {
            addrinfo* list = nullptr;
            const int error = look_up(host.c_str(), port.c_str(), &hints, &list);
            std::lock_guard lock(r->m);
            r->error = error;
            r->list = list;
            r->done = true;
        }).detach();
    } catch (const std::system_error&) {
        r->error = EAI_AGAIN;
        r->done = true;
    }
}

void count_connect_failure(PortSlot& s, int err) {
    if (s.tcp.connect_failures++ > kFailuresPerText) {
        port_diagnostic_system("[%s] connect(): ошибка %d", s.name, err);
        s.tcp.connect_failures = 0;
    }
}

bool attempts_in_flight(const PortSlot& s) {
    for (const TcpState::Attempt& a : s.tcp.attempts)
        if (a.fd >= 0) return true;
    return false;
}

void drop_attempts(PortSlot& s) {
    for (TcpState::Attempt& a : s.tcp.attempts) drop_socket(a.fd);
    s.tcp.connecting = 0;
}

// Drops the connection; the next poll connects again from the first address.
void client_drop(PortSlot& s) {
    drop_socket(s.tcp.sockets[0]);
    drop_attempts(s);
    s.tcp.connected = 0;
    s.tcp.address_index = 0;
}

// A failed attempt at one address; the others in flight go on.
void attempt_failed(PortSlot& s, int err, int* fd = nullptr) {
    count_connect_failure(s, err);
    s.tcp.last_attempt_error = err;
    if (fd) drop_socket(*fd);
    s.tcp.connecting = attempts_in_flight(s) ? 1 : 0;
}

// The first connect to stand: it is the link, and the others are dropped.
void attempt_won(PortSlot& s, int& fd) {
    s.tcp.sockets[0] = fd;
    fd = -1;
    drop_attempts(s);
    s.tcp.connected = 1;
    s.tcp.link_failure = 0;
    s.tcp.address_index = 0;
}

// The address to try now, or nullptr while the look-up runs or after it
// failed (said once per look-up).
const addrinfo* address_to_try(PortSlot& s) {
    if (!s.tcp.resolution) {
        if (s.tcp.resolve_retry && deadline_remaining_ms(s.tcp.resolve_retry) > 0) return nullptr;
        s.tcp.resolve_retry = 0;
        start_look_up(s);
    }
    {
        TcpResolution& r = *s.tcp.resolution;
        std::lock_guard lock(r.m);
        if (!r.done) {
            if (now_ms() - s.tcp.resolve_started < std::uint32_t(kLookUpGiveUpMs)) return nullptr;
            port_diagnosticf("[%s] Узел '%s' не найден за %d с", s.name, s.tcp.client.host, kLookUpGiveUpMs / 1000);
            s.tcp.link_failure = EAI_AGAIN;
        } else if (r.error) {
            port_diagnosticf("[%s] Узел '%s' не найден: %s", s.name, s.tcp.client.host,
                             port_link_failure_text(r.error).c_str());
            s.tcp.link_failure = r.error;
        } else {
            const addrinfo* a = r.list;
            for (int i = 0; a && i < s.tcp.address_index; ++i) a = a->ai_next;
            if (a) return a;
            if (attempts_in_flight(s)) return nullptr;  // every address tried: the last ones may still stand
            s.tcp.address_index = 0;  // every address failed: round again at the next poll
            s.tcp.link_failure = s.tcp.last_attempt_error ? s.tcp.last_attempt_error : ECONNREFUSED;
            return nullptr;
        }
    }
    // The look-up failed: it is tried again a little later. The lock is let
    // go first: the look-up, and its lock, may end with this reset.
    s.tcp.resolve_retry = now_ms() + kLookUpRetryMs;
    if (s.tcp.resolve_retry == 0) s.tcp.resolve_retry = 1;
    s.tcp.resolution.reset();
    return nullptr;
}

// Starts a connect to the next address, beside those in flight.
void begin_connect(PortSlot& s, const addrinfo& a) {
    TcpState::Attempt* slot = nullptr;
    for (TcpState::Attempt& at : s.tcp.attempts)
        if (at.fd < 0) slot = &at;
    if (!slot) return;  // as many in flight as are raced: the address waits its turn
    ++s.tcp.address_index;
    int fd = ::socket(a.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        port_diagnosticf("[%s] Открытие socket: ошибка %d, %d", s.name, fd, errno);
        attempt_failed(s, errno);
        return;
    }
    if (const char* failed = tcp_socket_options(fd)) {
        port_diagnostic_system(failed, s.name, errno);
        attempt_failed(s, errno, &fd);
        return;
    }
    if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0 || errno == EISCONN) {
        attempt_won(s, fd);
    } else if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY) {
        slot->fd = fd;
        slot->started_ms = now_ms();
        slot->deadline = std::uint16_t(ms_ticks16.load(std::memory_order_relaxed) + kConnectGiveUpMs);
        s.tcp.connecting = 1;
    } else {
        attempt_failed(s, errno, &fd);
    }
}

// The connects in flight: one that stands wins, the failed ones end, the
// others go on.
void check_connects(PortSlot& s) {
    for (TcpState::Attempt& at : s.tcp.attempts) {
        if (at.fd < 0) continue;
        pollfd p{at.fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, 0);
        if (r > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(at.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                attempt_won(s, at.fd);
                return;
            }
            attempt_failed(s, err, &at.fd);  // a socket whose connect failed is not reused
        } else if (r < 0 || deadline16_passed(at.deadline)) {
            attempt_failed(s, ETIMEDOUT, &at.fd);
        }
    }
}

// Whether the newest connect in flight has had its time alone.
bool next_attempt_due(const PortSlot& s) {
    std::uint32_t newest = 0;
    bool any = false;
    for (const TcpState::Attempt& at : s.tcp.attempts)
        if (at.fd >= 0 && (!any || at.started_ms - newest < 0x80000000u)) {
            newest = at.started_ms;
            any = true;
        }
    return !any || now_ms() - newest >= kNextAttemptAfterMs;
}
}  // namespace

void tcp_set_resolver(TcpResolver look_up) { resolver.store(look_up ? look_up : ::getaddrinfo); }

PortError tcp_client_open(PortSlot& s, const char* name) {
    for (int& sock : s.tcp.sockets) sock = -1;
    if (const char* why = tcp_client_name_parse(name, s.tcp.client)) {
        port_diagnosticf("[%s] Неверное имя порта: %s", name, why);
        return BadParameters;
    }
    s.tcp.connected = 0;
    s.tcp.connecting = 0;
    s.tcp.connect_failures = 0;
    s.tcp.link_failure = 0;
    s.tcp.last_attempt_error = 0;
    s.tcp.resolution.reset();
    s.tcp.resolve_retry = 0;
    s.tcp.address_index = 0;
    for (TcpState::Attempt& at : s.tcp.attempts) at = {};
    return PortOk;
}

void tcp_client_close(PortSlot& s) {
    client_drop(s);
    s.tcp.resolution.reset();  // a look-up still running finishes on its own
}

int tcp_client_poll(PortSlot& s) {
    if (s.tcp.connected) return 1;
    check_connects(s);
    if (s.tcp.connected) return 1;
    // The next address is tried beside the ones in flight once the newest
    // has had its time alone, and at once when none is in flight.
    if (next_attempt_due(s)) {
        if (const addrinfo* a = address_to_try(s)) begin_connect(s, *a);
    }
    return s.tcp.connected || s.tcp.connecting ? 1 : -1;
}

int tcp_client_pump(PortSlot& s) {
    std::uint8_t buf[kClientReceiveMax];
    const ssize_t n = ::recv(s.tcp.sockets[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        s.rx.put(buf, int(n));
        return int(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A receive error, or the server closed the connection: set up anew.
    client_drop(s);
    return 0;
}

int tcp_client_send(PortSlot& s, const std::uint8_t* bytes, int count) {
    return tcp_send_all(s.tcp.sockets[0], bytes, count);
}

void tcp_client_wait(PortSlot& s, int ms) {
    pollfd fds[TcpState::kRacing];
    nfds_t n = 0;
    if (s.tcp.connected && s.tcp.sockets[0] >= 0) {
        fds[n++] = {s.tcp.sockets[0], POLLIN, 0};
    } else {
        // The connects in flight, and no longer than until the next is due.
        for (const TcpState::Attempt& at : s.tcp.attempts)
            if (at.fd >= 0) fds[n++] = {at.fd, POLLOUT, 0};
        if (n > 0) ms = std::min(ms, int(kNextAttemptAfterMs));
    }
    tcp_wait_on(fds, n, ms);
}

namespace {
int client_pump_connected(PortSlot& s) { return s.tcp.connected ? tcp_client_pump(s) : 0; }
void client_gather_late(PortSlot& s) { tcp_gather_late(s, client_pump_connected); }
void client_advance(PortSlot& s) { tcp_client_poll(s); }

void client_write(PortSlot& s, const std::uint8_t* bytes, int count) {
    log_send(s.number, bytes, count);
    tcp_client_poll(s);
    if (!s.tcp.connected) {
        log_write_error(s.number, 0);
        return;
    }
    WriteStamp stamp(s);
    const int err = tcp_client_send(s, bytes, count);
    stamp.done();
    if (err) {
        client_drop(s);
        log_write_error(s.number, err);
    }
}

int client_link_up(PortSlot& s) { return s.tcp.connected ? 1 : 0; }
int client_link_failure(PortSlot& s) { return s.tcp.connected ? 0 : s.tcp.link_failure; }

bool claims_client(const char* name) { return std::strncmp(name, "TCPC_", 5) == 0; }
}  // namespace

const Transport kTcpClientTransport = {
    .kind = TcpClient,
    .claims = claims_client,
    .moves_bytes = true,
    .open = tcp_client_open,
    .close = tcp_client_close,
    .advance = client_advance,
    .pump = client_pump_connected,
    .read = read_through_ring,
    .wait = tcp_client_wait,
    .gather_late = client_gather_late,
    .write = client_write,
    .link_up = client_link_up,
    .link_failure = client_link_failure,
};
