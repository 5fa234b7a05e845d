// TCP server ("TCPS_<port>") and client ("TCPC_<a.b.c.d>:<port>") ports on
// non-blocking POSIX sockets. No call blocks: accepting and connecting make
// progress in the polls that the port operations run first.
#include "tcp_port.h"

#include "ticks.h"
#include "traffic_log.h"
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {
// Added to a 16-bit millisecond count, so it has to stay below 65536.
constexpr int kConnectGiveUpMs = 10000;
// The most that one tcp_client_pump call takes; the rest waits in the socket for the next call.
constexpr int kClientReceiveMax = 1024;
constexpr int kKeepIdleSeconds = 10;      // 10000 ms
constexpr int kKeepIntervalSeconds = 1;   // 1000 ms
// connect() may fail on poll after poll, so only an occasional failure is reported.
constexpr std::uint32_t kFailuresPerText = 1000;

// Takes the descriptor by reference and leaves -1, the mark of a free place throughout this code.
// A second call on the same place therefore does nothing.
void drop_socket(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    fd = -1;
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_int(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A fresh client socket with its options; -1 (and a text) on failure.
int client_socket(const char* name) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        port_diagnosticf("[%s] Открытие socket: ошибка %d, %d", name, fd, errno);
        return -1;
    }
    // The chain stops at the first step that fails, so errno still belongs to the step whose text
    // was chosen.
    const char* failed = nullptr;
    if (!set_nonblocking(fd))
        failed = "[%s] Переключение в неблокирующий режим: ошибка %d";
    else if (!set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) || !set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds) ||
             !set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds))
        failed = "[%s] Включение KeepAlive: ошибка %d";
    else if (!set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        failed = "[%s] Включение TCP_NODELAY: ошибка %d";
    if (failed) {
        // Reported before close(), which could change errno.
        port_diagnosticf(failed, name, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Replaces the client's socket by a fresh one, not connected. Without a
// socket the slot keeps none (not a closed one) and the next poll tries again.
void client_renew(PortSlot& s) {
    // The old socket goes first, whether or not a new one can be made. Both flags are cleared with
    // it, so the next tcp_client_poll starts a new connect().
    drop_socket(s.tcp.sockets[0]);
    s.tcp.connected = 0;
    s.tcp.connecting = 0;
    s.tcp.sockets[0] = client_socket(s.name);
}

void count_connect_failure(PortSlot& s, int err) {
    // The count is compared before it is raised: starting from 0, the 1002nd failure finds 1001,
    // writes the text and resets the count.
    if (s.tcp.connect_failures++ > kFailuresPerText) {
        port_diagnosticf("[%s] connect(): ошибка %d", s.name, err);
        s.tcp.connect_failures = 0;
    }
}
}  // namespace

// The name must already carry its five-character prefix, which is skipped unchecked. has_colon is
// set in every case, so the caller can tell a bad address from an absent port; the address and
// port are written only on success.
bool tcp_client_parse(const char* name, std::uint32_t* addr_be, std::uint16_t* port, bool* has_colon) {
    char work[100];
    std::snprintf(work, sizeof work, "%s", name + 5);  // after "TCPC_"
    char* colon = std::strchr(work, ':');
    *has_colon = colon != nullptr;
    if (!colon) return false;
    *colon = 0;
    in_addr a{};
    // inet_pton resolves no names, so only a dotted IPv4 address passes. The result stays in
    // network order, ready for sin_addr.
    if (inet_pton(AF_INET, work, &a) != 1) return false;
    *addr_be = a.s_addr;
    *port = std::uint16_t(port_name_number(colon + 1));
    return true;
}

std::string tcp_accept_text(const char* port_name, std::uint32_t addr_be, int entry) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr_be);
    const unsigned long ip = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    char text[200];
    std::snprintf(text, sizeof text, "[%s] Присоед. клиент: ip=%lu sock#=%d", port_name, ip, entry);
    return text;
}

// Only prepares the socket and remembers the address; connect() is first called by
// tcp_client_poll. A socket that cannot be made fails the open here, whereas after opening the
// polls keep trying.
PortError tcp_client_open(PortSlot& s, const char* name) {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool has_colon = false;
    if (!tcp_client_parse(name, &addr, &port, &has_colon)) {
        // A bad address is refused rather than turned into 255.255.255.255.
        if (has_colon) port_diagnosticf("[%s] Неверный IPv4-адрес сервера", name);
        return -1;
    }
    // A client uses place 0 only; the others are marked free so that none holds a stale
    // descriptor.
    for (int& sock : s.tcp.sockets) sock = -1;
    const int fd = client_socket(name);
    if (fd < 0) return -1;
    s.tcp.remote_addr = addr;
    s.tcp.remote_port = port;
    s.tcp.sockets[0] = fd;
    s.tcp.connected = 0;
    s.tcp.connecting = 0;
    s.tcp.connect_failures = 0;
    return PortOk;
}

PortError tcp_server_open(PortSlot& s, const char* name) {
    for (int& sock : s.tcp.sockets) sock = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        port_diagnosticf("[%s] Открытие socket: ошибка %d", name, errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(std::uint16_t(port_name_number(name + 5)));
    // As in client_socket, the first failing step picks the text. SO_REUSEADDR must come before
    // bind() to have effect, and its own failure is ignored. On Linux, accepted sockets inherit
    // the keep-alive and TCP_NODELAY settings from the listener, so tcp_server_poll does not set
    // them again.
    const char* failed = nullptr;
    if (!set_nonblocking(fd))
        failed = "[%s] Переключение в неблокирующий режим: ошибка %d";
    else if (!set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        failed = "[%s] Включение KeepAlive: ошибка %d";
    else if (!set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        failed = "[%s] Включение TCP_NODELAY: ошибка %d";
    else if (set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1),  // a restarted program may bind again at once
             ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        failed = "[%s] Bind к интерфейсу по умолчанию: ошибка %d";
    else if (::listen(fd, 5) != 0)
        failed = "[%s] Первичный listen(): ошибка %d";
    if (failed) {
        port_diagnosticf(failed, name, errno);
        ::close(fd);
        return -1;
    }
    // From here the slot owns the descriptor, and tcp_server_close releases it.
    s.tcp.listener = fd;
    return PortOk;
}

void tcp_server_close(PortSlot& s) {
    for (int& sock : s.tcp.sockets) drop_socket(sock);
    drop_socket(s.tcp.listener);
}

// No poll should follow on a closed slot: tcp_client_poll takes the -1 left here for a failed
// set-up and would open a new socket.
void tcp_client_close(PortSlot& s) {
    drop_socket(s.tcp.sockets[0]);
    s.tcp.connected = s.tcp.connecting = 0;
}

// Accepts at most one client per call, into the first free place. Several waiting clients need as
// many polls.
void tcp_server_poll(PortSlot& s) {
    int* free_entry = std::find(std::begin(s.tcp.sockets), std::end(s.tcp.sockets), -1);
    if (free_entry == std::end(s.tcp.sockets) || s.tcp.listener < 0) return;  // further clients wait in the backlog
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Accepted sockets are non-blocking like the listener, as every use expects.
    const int fd = ::accept4(s.tcp.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        *free_entry = fd;
        // The number in the text is the client's index in sockets, the same one that
        // tcp_server_pump reports when it drops a client.
        port_diagnostic(tcp_accept_text(s.name, peer.sin_addr.s_addr, int(free_entry - s.tcp.sockets)).c_str(), 10);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        port_diagnosticf("[%s] Ошибка accept(): %d", s.name, errno);
    }
}

// Moves the connection one step on: make a socket, start connect(), or look at its outcome. A
// result of 1 does not mean connected, as it also covers a connect under way or just abandoned;
// callers must look at s.tcp.connected. The result is -1 when no socket could be made or connect()
// failed at once.
int tcp_client_poll(PortSlot& s) {
    if (s.tcp.connected) return 1;
    if (s.tcp.sockets[0] < 0) {  // the last set-up failed: try again
        client_renew(s);
        if (s.tcp.sockets[0] < 0) return -1;
    }
    const int fd = s.tcp.sockets[0];
    if (s.tcp.connecting) {
        pollfd p{fd, POLLOUT, 0};
        // A zero timeout only asks for the present state, so the call does not block.
        const int r = ::poll(&p, 1, 0);
        if (r > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // poll() also reports a socket whose connect failed, so SO_ERROR has to tell success
            // from failure.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                s.tcp.connecting = 0;
                s.tcp.connected = 1;
            } else {
                count_connect_failure(s, err);
                client_renew(s);  // a socket whose connect failed is not reused
            }
        } else if (r < 0 || deadline16_passed(s.tcp.connect_deadline)) {
            client_renew(s);
        }
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = s.tcp.remote_addr;
    addr.sin_port = htons(s.tcp.remote_port);
    // EISCONN arises when client_write cleared the flag after a failed send although the
    // connection still stands; the same socket is then taken back into use.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) {
        s.tcp.connected = 1;
        s.tcp.connecting = 0;
        return 1;
    }
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY) {
        s.tcp.connected = 0;
        s.tcp.connecting = 1;
        // The sum wraps at 16 bits like the tick count: at 60000 the deadline is 70000 - 65536 =
        // 4464.
        s.tcp.connect_deadline = std::uint16_t(ms_ticks16.load(std::memory_order_relaxed) + kConnectGiveUpMs);
        return 1;
    }
    count_connect_failure(s, errno);
    client_renew(s);
    return -1;
}

// Needs a connected socket, which client_pump_connected makes sure of. Returns the number of bytes
// put in the ring, or 0 both when nothing waits and when the connection was lost; the loss shows
// in s.tcp.connected, cleared by client_renew.
int tcp_client_pump(PortSlot& s) {
    std::uint8_t buf[kClientReceiveMax];
    const ssize_t n = ::recv(s.tcp.sockets[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        s.rx.put(buf, int(n));
        return int(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A receive error, or the server closed the connection: set up anew.
    client_renew(s);
    return 0;
}

// Bytes from all clients go into the one ring, place by place, with no mark of who sent them. The
// result is 1 even when nothing arrived, and 0 only when a socket could not be queried; the places
// after it are then left for the next call.
int tcp_server_pump(PortSlot& s) {
    std::vector<std::uint8_t> buf;
    for (int& sock : s.tcp.sockets) {
        if (sock < 0) continue;
        int waiting = 0;
        if (ioctl(sock, FIONREAD, &waiting) != 0) {
            drop_socket(sock);
            return 0;
        }
        // Even with nothing waiting, a receive tells a client that has gone.
        buf.resize(size_t(std::max(waiting, 1)));
        const ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        // Tested before put(), so filling the ring to exactly kRingSize - 1 is still allowed. The
        // bytes just received are discarded together with the client.
        if (n > 0 && s.rx.fill() + int(n) > kRingSize - 1) {
            // A client that sends more than the ring holds would overwrite
            // what the others sent before anyone reads it: it is dropped.
            port_diagnosticf("[%s] Клиент переполнил буфер и отключен: sock#=%d", s.name, int(&sock - s.tcp.sockets));
            drop_socket(sock);
        } else if (n > 0)
            s.rx.put(buf.data(), int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            drop_socket(sock);
    }
    return 1;
}

// Every connected client gets the same bytes. Any send error drops the client, including EAGAIN
// from a full send buffer, so one slow reader cannot hold up the others. MSG_NOSIGNAL turns a
// broken connection into an error instead of a SIGPIPE that would end the process.
void tcp_server_send(PortSlot& s, const std::uint8_t* bytes, int count) {
    for (int& sock : s.tcp.sockets)
        if (sock >= 0 && ::send(sock, bytes, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) drop_socket(sock);
}

// Returns errno and leaves the socket alone; client_write decides what the failure means.
int tcp_client_send(PortSlot& s, const std::uint8_t* bytes, int count) {
    if (::send(s.tcp.sockets[0], bytes, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return errno;
    return 0;
}

namespace {
void wait_on(pollfd* fds, nfds_t n, int ms) {
    // With no socket to watch the full time is slept, so a caller that waits in a loop does not
    // spin.
    if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    ::poll(fds, n, ms);
}

void server_wait(PortSlot& s, int ms) {
    // One entry more than the clients need, for the listener.
    pollfd fds[kTcpClients + 1];
    nfds_t n = 0;
    // A client waiting to be accepted keeps the listener readable; with
    // every place taken nobody accepts it, so it must not end the wait.
    const bool room = std::find(std::begin(s.tcp.sockets), std::end(s.tcp.sockets), -1) != std::end(s.tcp.sockets);
    if (s.tcp.listener >= 0 && room) fds[n++] = {s.tcp.listener, POLLIN, 0};
    for (int sock : s.tcp.sockets)
        if (sock >= 0) fds[n++] = {sock, POLLIN, 0};
    wait_on(fds, n, ms);
}

void client_wait(PortSlot& s, int ms) {
    pollfd fd{};
    nfds_t n = 0;
    // A socket on which connect() has not started is left out, because Linux reports it as hung up
    // at once and the wait would end immediately. While connecting, writability is the sign that
    // the attempt has finished.
    if (s.tcp.sockets[0] >= 0 && (s.tcp.connected || s.tcp.connecting)) {
        fd = {s.tcp.sockets[0], short(s.tcp.connected ? POLLIN : POLLOUT), 0};
        n = 1;
    }
    wait_on(&fd, n, ms);
}

// Purging: a late reply may still sit in a socket. It is purged too, or the
// next request would read it as its own.
void gather_late(PortSlot& s, int (*pump)(PortSlot&)) {
    // Only moves bytes into the ring; it does not empty the ring. Stops when a round brings
    // nothing, at half a ring, or after 16 rounds, so a peer that keeps sending cannot hold it
    // here. For a client that is at most 16 * 1024 = 16384 bytes.
    for (int round = 0; round < 16 && s.rx.fill() < kRingSize / 2; ++round) {
        const int before = s.rx.fill();
        pump(s);
        if (s.rx.fill() == before) break;
    }
}

// Receiving on a socket that has not begun to connect fails with ENOTCONN, which tcp_client_pump
// would answer by replacing the socket.
int client_pump_connected(PortSlot& s) { return s.tcp.connected ? tcp_client_pump(s) : 0; }
void server_gather_late(PortSlot& s) { gather_late(s, tcp_server_pump); }
void client_gather_late(PortSlot& s) { gather_late(s, client_pump_connected); }
void client_advance(PortSlot& s) { tcp_client_poll(s); }

void server_write(PortSlot& s, const std::uint8_t* bytes, int count) {
    // Polled first so that a client that has just connected can still get these bytes.
    tcp_server_poll(s);
    WriteStamp stamp(s);
    tcp_server_send(s, bytes, count);
    stamp.done();
    log_send(s.number, bytes, count);
}

void client_write(PortSlot& s, const std::uint8_t* bytes, int count) {
    // Logged before the outcome is known, so a failed write shows in the log as a send followed by
    // an error.
    log_send(s.number, bytes, count);
    tcp_client_poll(s);
    if (!s.tcp.connected) {
        // Error 0 stands for "not connected", as no system call has failed here.
        log_write_error(s.number, 0);
        return;
    }
    WriteStamp stamp(s);
    const int err = tcp_client_send(s, bytes, count);
    stamp.done();
    if (err) {
        // The socket is kept. The next tcp_client_poll calls connect() on it and either finds it
        // still connected or, on an error, replaces it.
        s.tcp.connected = 0;
        log_write_error(s.number, err);
    }
}

// Up means at least one client holds a place. A client that has gone counts until a pump or a send
// notices and drops it.
int server_link_up(PortSlot& s) {
    for (int sock : s.tcp.sockets)
        if (sock >= 0) return 1;
    return 0;
}

int client_link_up(PortSlot& s) { return s.tcp.connected ? 1 : 0; }

bool claims_server(const char* name) { return std::strncmp(name, "TCPS_", 5) == 0; }
bool claims_client(const char* name) { return std::strncmp(name, "TCPC_", 5) == 0; }
}  // namespace

const Transport kTcpServerTransport = {
    .kind = TcpServer,
    .claims = claims_server,
    .moves_bytes = true,
    .open = tcp_server_open,
    .close = tcp_server_close,
    .advance = tcp_server_poll,
    .pump = tcp_server_pump,
    .read = read_through_ring,
    .wait = server_wait,
    .gather_late = server_gather_late,
    .write = server_write,
    .link_up = server_link_up,
};

// The pump is the guarded client_pump_connected, not tcp_client_pump, so it may be called in any
// state of the connection.
const Transport kTcpClientTransport = {
    .kind = TcpClient,
    .claims = claims_client,
    .moves_bytes = true,
    .open = tcp_client_open,
    .close = tcp_client_close,
    .advance = client_advance,
    .pump = client_pump_connected,
    .read = read_through_ring,
    .wait = client_wait,
    .gather_late = client_gather_late,
    .write = client_write,
    .link_up = client_link_up,
};
