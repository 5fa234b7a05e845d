// Whom a TCP port talks to: a server bound to one address, a server that
// serves listed peers only (others come from 127.0.0.2 and 127.0.0.3), and a
// client that looks its server up by name. Loopback only.
#include "port.h"
#include "port_slot.h"
#include "tcp_fixture.h"
#include "tcp_port.h"
#include "test_support.h"
#include "ticks.h"
#include "traffic_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {
using namespace std::chrono_literals;


// Connects from `from` (a loopback address) to `to`:port; -1 when refused.
int connect_from(const char* from, const char* to, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from, &me.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, to, &a.sin_addr);
    a.sin_port = htons(std::uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}


// True when the peer's side sees the connection end within the wait.
bool closed_by_port(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class TcpPeers : public Tcp {
protected:
    bool diagnostic_with(const std::string& part) {
        for (const std::string& d : diagnostics())
            if (d.find(part) != std::string::npos) return true;
        return false;
    }
};
}  // namespace

TEST_F(TcpPeers, ServerBoundToOneAddressListensThereAlone) {
    const int port = free_loopback_port();
    PortNumber n = open_port("TCPS_127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(diagnostics().empty()) << "a bound server says nothing at open";
    EXPECT_EQ(connect_from("127.0.0.1", "127.0.0.2", port), -1) << "nothing listens on 127.0.0.2";
    const int peer = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; }));
    close(peer);
}

TEST_F(TcpPeers, ServerOnEveryInterfaceWithoutAListSaysSoOnce) {
    PortNumber n = open_port("TCPS_" + std::to_string(free_loopback_port()));
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_NE(diagnostics()[0].find("слушает все интерфейсы"), std::string::npos) << diagnostics()[0];
    port_avail(n);
    port_avail(n);
    EXPECT_EQ(diagnostics().size(), 1u);
}

TEST_F(TcpPeers, ServerOnIPv6Loopback) {
    const int port = free_loopback_port();
    PortNumber n = open_port("TCPS_[::1]:" + std::to_string(port));
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(std::uint16_t(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; }));
    EXPECT_TRUE(diagnostic_with("ip=::1 sock#=0"));
    close(fd);
}

// The fault: any peer's byte was taken for the controller's reply. A peer
// outside the list is closed before it is sent a byte, and what it sent is
// never read; the listed peer's reply is.
TEST_F(TcpPeers, PeerOutsideTheListIsClosedAndNotBelieved) {
    const int port = free_loopback_port();
    PortNumber n = open_port("TCPS_127.0.0.1:" + std::to_string(port) + "@127.0.0.1/32");
    const int intruder = connect_from("127.0.0.2", "127.0.0.1", port);
    ASSERT_GE(intruder, 0);
    send(intruder, "\x00", 1, MSG_NOSIGNAL);  // a fake "done", sent before anyone asks
    ASSERT_TRUE(eventually([&] { port_avail(n); return diagnostic_with("127.0.0.2"); }));
    EXPECT_TRUE(diagnostic_with("[TCPS_127.0.0.1:" + std::to_string(port) + "@127.0.0.1/32] Клиент 127.0.0.2 не из "
                                "списка разрешённых: соединение закрыто"));
    EXPECT_TRUE(closed_by_port(intruder));
    EXPECT_EQ(port_link_up(n), 0) << "no link stands with an unlisted peer";

    const int gateway = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; }));
    const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
    port_purge(n);
    port_write(n, frame.data(), 4);
    EXPECT_EQ(received(gateway, 4), frame);
    std::uint8_t reply = 0xEE;
    EXPECT_EQ(port_read(n, &reply, 1, 200), 0) << "the intruder's byte is not a reply";
    send(gateway, "\x01", 1, MSG_NOSIGNAL);
    EXPECT_EQ(port_read(n, &reply, 1, 1000), 1);
    EXPECT_EQ(reply, 1);
    close(intruder);
    close(gateway);
}

TEST_F(TcpPeers, ListedPrefixAndSeveralPeers) {
    const int port = free_loopback_port();
    PortNumber n = open_port("TCPS_" + std::to_string(port) + "@127.0.0.3,127.0.1.0/24");
    EXPECT_TRUE(diagnostics().empty()) << "a list is no open door: nothing to warn of";
    const int a = connect_from("127.0.0.3", "127.0.0.1", port);
    const int b = connect_from("127.0.1.9", "127.0.0.1", port);
    const int c = connect_from("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(eventually([&] {
        port_avail(n);
        return diagnostics().size() == 3u;
    }));
    int accepted = 0;
    for (int s : port_slot(n)->tcp.sockets) accepted += s >= 0;
    EXPECT_EQ(accepted, 2);
    EXPECT_TRUE(closed_by_port(c));
    close(a);
    close(b);
    close(c);
}

TEST_F(TcpPeers, ClientLooksUpHostNames) {
    const int listener = loopback_listener();
    PortNumber n = open_port("TCPC_localhost:" + std::to_string(port_of(listener)));
    ASSERT_TRUE(eventually([&] { port_avail(n); port_wait(n, 10); return port_link_up(n) == 1; }));
    const int peer = accept(listener, nullptr, nullptr);
    const Bytes frame = {0x60, 0x11, 0x61, 0x7A};
    port_write(n, frame.data(), 4);
    EXPECT_EQ(received(peer, 4), frame);
    close(peer);
    close(listener);
}

TEST_F(TcpPeers, ClientOfAnIPv6Address) {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 4);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    PortNumber n = open_port("TCPC_[::1]:" + std::to_string(ntohs(a.sin6_port)));
    ASSERT_TRUE(eventually([&] { port_avail(n); port_wait(n, 10); return port_link_up(n) == 1; }));
    close(listener);
}

namespace {
int no_such_name(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }
std::atomic<bool> release_name_server{false};
int silent_name_server(const char*, const char*, const addrinfo*, addrinfo**) {
    for (int i = 0; i < 500 && !release_name_server.load(); ++i) std::this_thread::sleep_for(10ms);
    return EAI_AGAIN;
}
}  // namespace

TEST_F(TcpPeers, NameThatDoesNotResolveIsSaidWithTheName) {
    tcp_set_resolver(no_such_name);
    PortNumber n = open_port("TCPC_gateway.site.example:4001");
    ASSERT_TRUE(eventually([&] { port_avail(n); return !diagnostics().empty(); }));
    EXPECT_EQ(diagnostics()[0].rfind("[TCPC_gateway.site.example:4001] Узел 'gateway.site.example' не найден: ", 0),
              0u)
        << diagnostics()[0];
    for (int i = 0; i < 50; ++i) port_avail(n);
    EXPECT_EQ(diagnostics().size(), 1u) << "not looked up again at once";
    EXPECT_EQ(port_link_up(n), 0);
}

// A name server that never answers holds up no port operation, and the
// look-up is given up after its time.
TEST_F(TcpPeers, SilentNameServerHoldsNothingUp) {
    release_name_server = false;
    tcp_set_resolver(silent_name_server);
    PortNumber n = open_port("TCPC_gateway.site.example:4001");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) port_avail(n);
    std::uint8_t b;
    EXPECT_EQ(port_read(n, &b, 1, 50), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(diagnostics().empty());
    ms_ticks_set(ms_ticks.load() + 10100);
    port_avail(n);
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_NE(diagnostics()[0].find("не найден за 10 с"), std::string::npos) << diagnostics()[0];
    release_name_server = true;
}

// A send that the peer takes only in part sends the rest as the peer reads,
// rather than dropping it.
TEST_F(TcpPeers, ShortSendsSendTheRest) {
    const int listener = loopback_listener(4, 4096);
    PortNumber n = open_port("TCPC_127.0.0.1:" + std::to_string(port_of(listener)));
    ASSERT_TRUE(eventually([&] { port_avail(n); port_wait(n, 10); return port_link_up(n) == 1; }));
    const int peer = accept(listener, nullptr, nullptr);
    Bytes block(300000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(i * 13 + i / 251);
    Bytes got;
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);  // the socket buffers fill up first
        got = received(peer, block.size(), 10000);
    });
    port_write(n, block.data(), int(block.size()));
    reader.join();
    EXPECT_EQ(got.size(), block.size());
    EXPECT_TRUE(got == block);
    EXPECT_EQ(port_link_up(n), 1);
    close(peer);
    close(listener);
}

// Every interface, whichever way it is written, is said at open as serving
// anyone; an address of its own or a list of peers is not.
TEST_F(TcpPeers, EveryWayOfWritingEveryInterfaceIsSaidAsServingAnyone) {
    const struct {
        std::string name;
        bool anyone;
    } cases[] = {
        {"TCPS_" + std::to_string(free_loopback_port()), true},
        {"TCPS_0.0.0.0:" + std::to_string(free_loopback_port()), true},
        {"TCPS_[::]:" + std::to_string(free_loopback_port()), true},
        {"TCPS_127.0.0.1:" + std::to_string(free_loopback_port()), false},
        {"TCPS_" + std::to_string(free_loopback_port()) + "@127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const PortNumber n = open_port(c.name);
        EXPECT_EQ(port_serves_anyone(n), c.anyone) << c.name;
        port_close(n);
    }
}

// Sixteen clients that never send a byte (a scanner, dead sessions) cannot
// keep the controller's line out: the longest-silent place goes to the next
// client, and the diagnostics say that every place was taken.
TEST_F(TcpPeers, IdleClientsDoNotLockTheLineOut) {
    const int port = free_loopback_port();
    PortNumber n = open_port("TCPS_127.0.0.1:" + std::to_string(port));
    std::vector<int> idle;
    for (int i = 0; i < kTcpClients; ++i) {
        idle.push_back(connect_from("127.0.0.1", "127.0.0.1", port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(eventually([&] { port_avail(n); return port_slot(n)->tcp.sockets[i] >= 0; }));
    }
    const int line = connect_from("127.0.0.1", "127.0.0.1", port);
    ASSERT_GE(line, 0);
    ASSERT_TRUE(eventually([&] { port_avail(n); return diagnostic_with("все 16 мест заняты"); }));
    EXPECT_TRUE(closed_by_port(idle[0])) << "the first, longest silent, gave its place";
    const std::uint8_t reply[] = {0x00};
    ASSERT_EQ(send(line, reply, 1, 0), 1);
    std::uint8_t got = 0xFF;
    ASSERT_TRUE(eventually([&] { return port_read_nowait(n, &got, 1) == 1; }));
    EXPECT_EQ(got, 0x00);
    for (int fd : idle) close(fd);
    close(line);
}

// A port another program holds: the open fails as the socket's failure, and
// the system's error is named, never a bare number.
TEST_F(TcpPeers, ABusyAddressIsNamedNotNumbered) {
    const int holder = loopback_listener();
    const std::string name = "TCPS_127.0.0.1:" + std::to_string(port_of(holder));
    PortNumber n = 0;
    EXPECT_EQ(port_open(&n, name.c_str()), port_failure(PortFailure::SocketFailed, EADDRINUSE));
    EXPECT_EQ(port_error_text(port_failure(PortFailure::SocketFailed, EADDRINUSE)),
              "Сокет порта не подготовлен: адрес уже занят другой программой");
    ASSERT_FALSE(diagnostics().empty());
    EXPECT_NE(diagnostics().back().find("(адрес уже занят другой программой)"), std::string::npos) << diagnostics().back();
    close(holder);
}

namespace {
// A name whose first address is black-holed (a listener whose backlog is
// full drops the handshake unanswered) and whose second one listens.
int black_hole_port = 0, live_port = 0;
int black_hole_then_live(const char*, const char*, const addrinfo* hints, addrinfo** out) {
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    if (getaddrinfo("127.0.0.1", std::to_string(black_hole_port).c_str(), hints, &first) != 0) return EAI_FAIL;
    if (getaddrinfo("127.0.0.1", std::to_string(live_port).c_str(), hints, &second) != 0) {
        freeaddrinfo(first);
        return EAI_FAIL;
    }
    addrinfo* last = first;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = second;
    *out = first;
    return 0;
}
}  // namespace

// A first address that never answers holds the live one up a quarter of a
// second, not the whole connect time (RFC 8305's racing).
TEST_F(TcpPeers, ALiveAddressBehindADeadOneIsReachedSoon) {
    const int hole = loopback_listener(0);
    black_hole_port = port_of(hole);
    const std::vector<int> fillers = fill_backlog(black_hole_port);
    const int live = loopback_listener();
    live_port = port_of(live);
    tcp_set_resolver(black_hole_then_live);
    const auto start = std::chrono::steady_clock::now();
    PortNumber n = open_port("TCPC_gateway.site.example:4001");
    ASSERT_TRUE(eventually([&] { port_avail(n); port_wait(n, 10); return port_link_up(n) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "not the 10 s a connect may take";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(port_slot(n)->tcp.sockets[0], reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), live_port) << "the live address won";
    for (const TcpState::Attempt& a : port_slot(n)->tcp.attempts) EXPECT_EQ(a.fd, -1) << "the other connect dropped";
    for (int fd : fillers) close(fd);
    close(hole);
    close(live);
}
