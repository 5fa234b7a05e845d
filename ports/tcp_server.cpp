// TCP server ports, "TCPS_[ADDR:]PORT[@PEER,...]": the controller's gateway
// connects to us. A listed peer is served; any other is closed at once,
// before it is sent a byte. No call blocks: accepting happens in the polls
// that the port operations run first.
#include "tcp_port.h"
#include "language.h"
#include "moment_wait.h"

#include "tcp_name.h"
#include "tcp_socket.h"
#include "traffic_log.h"
#include "transport.h"

#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

std::string tcp_accept_text(const char* port_name, std::uint32_t addr_be, int entry) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr_be);
    const unsigned long ip = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    char text[200];
    std::snprintf(text, sizeof text, _("[%s] Присоед. клиент: ip=%lu sock#=%d"), port_name, ip, entry);
    return text;
}

PortError tcp_server_open(PortSlot& s, const char* name) {
    for (int& sock : s.tcp.sockets) sock = -1;
    if (const char* why = tcp_server_name_parse(name, s.tcp.server)) {
        port_diagnosticf("[%s] Неверное имя порта: %s", name, why);
        return BadParameters;
    }
    const TcpServerName& where = s.tcp.server;
    int fd = ::socket(where.bind_to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        port_diagnostic_system("[%s] Открытие socket: ошибка %d", name, err);
        return port_failure(PortFailure::SocketFailed, err);
    }
    const char* failed = nullptr;
    if (!set_nonblocking(fd))
        failed = N_("[%s] Переключение в неблокирующий режим: ошибка %d");
    else if (!set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        failed = N_("[%s] Включение KeepAlive: ошибка %d");
    else if (!set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        failed = N_("[%s] Включение TCP_NODELAY: ошибка %d");
    else if (set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1),  // a restarted program may bind again at once
             ::bind(fd, reinterpret_cast<const sockaddr*>(&where.bind_to), where.bind_length) != 0)
        failed = where.any_address ? N_("[%s] Bind к интерфейсу по умолчанию: ошибка %d") : N_("[%s] Bind к адресу: ошибка %d");
    else if (::listen(fd, 5) != 0)
        failed = N_("[%s] Первичный listen(): ошибка %d");
    if (failed) {
        const int err = errno;
        port_diagnostic_system(failed, name, err);
        ::close(fd);
        return port_failure(PortFailure::SocketFailed, err);
    }
    s.tcp.listener = fd;
    if (where.any_address && where.peer_count == 0)
        port_diagnosticf("[%s] Порт слушает все интерфейсы и обслуживает любого клиента; на общей сети укажите адрес "
                         "и разрешённых клиентов: TCPS_адрес:порт@клиент",
                         name);
    return PortOk;
}

void tcp_server_close(PortSlot& s) {
    for (int& sock : s.tcp.sockets) drop_socket(sock);
    drop_socket(s.tcp.listener);
}

namespace {
// The client that has held its place longest without a byte, or -1.
int longest_silent_client(const PortSlot& s) {
    int oldest = -1;
    for (int i = 0; i < kTcpClients; ++i)
        if (s.tcp.sockets[i] >= 0 && !s.tcp.spoke[i] && (oldest < 0 || s.tcp.accepted_us[i] < s.tcp.accepted_us[oldest]))
            oldest = i;
    return oldest;
}

bool client_waits(const PortSlot& s) {
    pollfd p{s.tcp.listener, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}
}  // namespace

void tcp_server_poll(PortSlot& s) {
    if (s.tcp.listener < 0) return;
    int* free_entry = std::find(std::begin(s.tcp.sockets), std::end(s.tcp.sockets), -1);
    if (free_entry == std::end(s.tcp.sockets)) {
        // Every place taken and a client waiting: a place held by a client
        // that has never sent a byte (a port scanner, a dead session) goes
        // to it, so that idle connections cannot lock the controller out.
        if (!client_waits(s)) return;
        const int idle = longest_silent_client(s);
        if (idle < 0) {
            if (!s.tcp.full_said)
                port_diagnosticf("[%s] все %d мест заняты клиентами, которые пишут: новый клиент ждёт", s.name,
                                 kTcpClients);
            s.tcp.full_said = true;
            return;  // further clients wait in the backlog
        }
        port_diagnosticf("[%s] все %d мест заняты: закрыт клиент sock#=%d, не приславший ни байта, ради нового",
                         s.name, kTcpClients, idle);
        drop_socket(s.tcp.sockets[idle]);
        free_entry = &s.tcp.sockets[idle];
    }
    s.tcp.full_said = false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Accepted sockets are non-blocking like the listener, as every use expects.
    const int fd = ::accept4(s.tcp.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            port_diagnostic_system("[%s] Ошибка accept(): %d", s.name, errno);
        return;
    }
    const auto* from = reinterpret_cast<const sockaddr*>(&peer);
    char address[INET6_ADDRSTRLEN];
    tcp_address_text(from, address, sizeof address);
    if (!tcp_peer_allowed(s.tcp.server, from)) {
        ::close(fd);
        port_diagnosticf("[%s] Клиент %s не из списка разрешённых: соединение закрыто", s.name, address);
        return;
    }
    *free_entry = fd;
    const int entry = int(free_entry - s.tcp.sockets);
    s.tcp.accepted_us[entry] = mono_us();
    s.tcp.spoke[entry] = false;
    if (peer.ss_family == AF_INET)
        port_diagnostic(
            tcp_accept_text(s.name, reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr, entry).c_str(), 10);
    else
        port_diagnosticf("[%s] Присоед. клиент: ip=%s sock#=%d", s.name, address, entry);
}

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
        if (n > 0 && s.rx.fill() + int(n) > kRingSize - 1) {
            // A client that sends more than the ring holds would overwrite
            // what the others sent before anyone reads it: it is dropped.
            port_diagnosticf("[%s] Клиент переполнил буфер и отключен: sock#=%d", s.name, int(&sock - s.tcp.sockets));
            drop_socket(sock);
        } else if (n > 0) {
            s.rx.put(buf.data(), int(n));
            s.tcp.spoke[&sock - s.tcp.sockets] = true;
        }
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            drop_socket(sock);
    }
    return 1;
}

void tcp_server_send(PortSlot& s, const std::uint8_t* bytes, int count) {
    // A client that does not take the whole request is dropped: half a
    // request would be read as the start of the next one.
    for (int& sock : s.tcp.sockets)
        if (sock >= 0 && tcp_send_all(sock, bytes, count) != 0) drop_socket(sock);
}

namespace {
void server_wait(PortSlot& s, int ms) {
    pollfd fds[kTcpClients + 1];
    nfds_t n = 0;
    // A client waiting to be accepted keeps the listener readable; with
    // every place taken by clients that speak nobody accepts it, so it must
    // not end the wait.
    const bool room = std::find(std::begin(s.tcp.sockets), std::end(s.tcp.sockets), -1) != std::end(s.tcp.sockets) ||
                      longest_silent_client(s) >= 0;
    if (s.tcp.listener >= 0 && room) fds[n++] = {s.tcp.listener, POLLIN, 0};
    for (int sock : s.tcp.sockets)
        if (sock >= 0) fds[n++] = {sock, POLLIN, 0};
    tcp_wait_on(fds, n, ms);
}

void server_gather_late(PortSlot& s) { tcp_gather_late(s, tcp_server_pump); }

void server_write(PortSlot& s, const std::uint8_t* bytes, int count) {
    tcp_server_poll(s);
    WriteStamp stamp(s);
    tcp_server_send(s, bytes, count);
    stamp.done();
    log_send(s.number, bytes, count);
}

int server_link_up(PortSlot& s) {
    for (int sock : s.tcp.sockets)
        if (sock >= 0) return 1;
    return 0;
}

bool claims_server(const char* name) { return std::strncmp(name, "TCPS_", 5) == 0; }
}  // namespace

namespace {
// The inode of the socket listening on TCP `port`, from /proc/net/tcp{,6}.
unsigned long listener_inode(int port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::FILE* f = std::fopen(table, "re");
        if (!f) continue;
        char line[512];
        unsigned long found = 0;
        while (!found && std::fgets(line, sizeof line, f)) {
            // "  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode"
            char local[64];
            unsigned state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line, " %*d: %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) continue;
            const char* colon = std::strrchr(local, ':');
            if (state == 0x0A && colon && std::strtol(colon + 1, nullptr, 16) == port) found = inode;
        }
        std::fclose(f);
        if (found) return found;
    }
    return 0;
}
}  // namespace

int tcp_listener_holder(const char* name, char* text, int size) {
    TcpServerName where;
    if (tcp_server_name_parse(name, where)) return 0;
    const unsigned long inode = listener_inode(where.port);
    if (!inode) return 0;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    long holder = 0;
    while (!holder) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        // Another user's descriptors are not shown to a normal user: then
        // the holder is not named.
        const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (const dirent* fd = ::readdir(dir)) {
            char target[64];
            const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == wanted) {
                holder = pid;
                break;
            }
        }
        ::closedir(dir);
    }
    ::closedir(proc);
    if (!holder) return 0;
    return holder_text(holder, text, size);
}

bool port_serves_anyone(PortNumber number) {
    const PortSlot* s = port_slot(number);
    return s && s->opened_as == &kTcpServerTransport && s->tcp.server.any_address && s->tcp.server.peer_count == 0;
}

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
