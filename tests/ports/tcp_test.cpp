// TCP ports with real sockets on 127.0.0.1.
#include "cp866.h"
#include "port.h"
#include "port_slot.h"
#include "tcp_name.h"
#include "tcp_fixture.h"
#include "tcp_port.h"
#include "test_support.h"
#include "ticks.h"
#include "traffic_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {
using namespace std::chrono_literals;



int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}


// A loopback port on which nothing listens.
int closed_port() {
    // The listener is opened just to get a port number and closed again, so a later connect to
    // that number is refused. Nothing reserves the number afterwards.
    int fd = loopback_listener();
    int port = port_of(fd);
    close(fd);
    return port;
}


}  // namespace

// The names by parsing alone: addresses of other hosts are never dialled here.
TEST(TcpNames, ServerNames) {
    // For a refused name the last three columns are fillers: the loop leaves the case before it
    // compares them.
    struct Case {
        const char* name;
        bool ok;
        int port;
        bool any;
        int peers;
    } cases[] = {
        {"TCPS_5000", true, 5000, true, 0},
        {"TCPS_65535", true, 65535, true, 0},
        {"TCPS_127.0.0.1:5000", true, 5000, false, 0},
        {"TCPS_[::1]:5000", true, 5000, false, 0},
        {"TCPS_5000@192.168.1.7", true, 5000, true, 1},
        {"TCPS_10.0.0.2:5000@10.0.0.0/8,192.168.1.7,[fd00::1]/64,::1", true, 5000, false, 4},
        {"TCPS_0", false, 0, true, 0},
        {"TCPS_70000", false, 0, true, 0},
        {"TCPS_-1", false, 0, true, 0},
        {"TCPS_abc", false, 0, true, 0},
        {"TCPS_ 5x", false, 0, true, 0},
        {"TCPS_+5000", false, 0, true, 0},
        {"TCPS_", false, 0, true, 0},
        {"TCPS_::1:5000", false, 0, true, 0},
        {"TCPS_host.example:5000", false, 0, true, 0},
        {"TCPS_5000@", false, 0, true, 0},
        {"TCPS_5000@10.0.0.0/33", false, 0, true, 0},
        {"TCPS_5000@10.0.0.1,,10.0.0.2", false, 0, true, 0},
        {"TCPS_5000@host.example", false, 0, true, 0},
    };
    for (const Case& c : cases) {
        TcpServerName n;
        // The parser returns nullptr for a good name and otherwise the reason as text, so the null
        // test is the verdict and the text goes into the failure message.
        const char* why = tcp_server_name_parse(c.name, n);
        EXPECT_EQ(why == nullptr, c.ok) << c.name << ": " << (why ? why : "");
        if (!c.ok) continue;
        EXPECT_EQ(n.port, c.port) << c.name;
        EXPECT_EQ(n.any_address, c.any) << c.name;
        EXPECT_EQ(n.peer_count, c.peers) << c.name;
    }
}

TEST(TcpNames, ClientNames) {
    struct Case {
        const char* name;
        const char* host;  // nullptr: refused
        int port;
    } cases[] = {
        {"TCPC_192.168.1.10:5000", "192.168.1.10", 5000},
        {"TCPC_gateway.site.example:4001", "gateway.site.example", 4001},
        {"TCPC_localhost:1", "localhost", 1},
        {"TCPC_[::1]:5000", "::1", 5000},
        {"TCPC_[fe80::1%eth0]:5000", "fe80::1%eth0", 5000},
        {"TCPC_127.0.0.1:0", nullptr, 0},
        {"TCPC_10.0.0.1: 77x", nullptr, 0},
        {"TCPC_192.168.1.10", nullptr, 0},
        {"TCPC_:5000", nullptr, 0},
        {"TCPC_::1:5000", nullptr, 0},
        {"TCPC_[host]:5000", nullptr, 0},
        {"TCPC_bad host:5000", nullptr, 0},
        {"TCPC_a:65536", nullptr, 0},
    };
    for (const Case& c : cases) {
        TcpClientName n;
        const char* why = tcp_client_name_parse(c.name, n);
        EXPECT_EQ(why == nullptr, c.host != nullptr) << c.name << ": " << (why ? why : "");
        // A refused case has a null host, which must not reach the string comparison below.
        if (!c.host) continue;
        // The host comes out without its brackets, [::1] as ::1, while an interface suffix such as
        // %eth0 stays part of it.
        EXPECT_STREQ(n.host, c.host) << c.name;
        EXPECT_EQ(n.port, c.port) << c.name;
    }
}

TEST(TcpNames, PeerListsAndTheirPrefixes) {
    TcpServerName n;
    ASSERT_EQ(tcp_server_name_parse("TCPS_5000@10.1.0.0/16,192.168.1.7,[fd00::]/8,[::ffff:172.16.0.5],[::ffff:172.17.0.0]/112", n),
              nullptr);
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"10.1.200.3", true},       {"10.2.0.1", false},        {"192.168.1.7", true},
        {"192.168.1.8", false},     {"::ffff:10.1.0.9", true},  {"::ffff:10.2.0.9", false},
        {"fd12:3456::1", true},     {"fe80::1", false},         {"::1", false},
        // A rule written as an IPv4-mapped address names that IPv4 peer.
        {"172.16.0.5", true},       {"::ffff:172.16.0.5", true}, {"172.16.0.6", false},
        {"172.17.9.9", true},       {"172.18.0.1", false},
    };
    for (const Case& c : cases) {
        // Storage large enough and aligned for either family; the two pointers below view the same
        // bytes, and the family set last says which view counts.
        sockaddr_storage peer{};
        auto* a4 = reinterpret_cast<sockaddr_in*>(&peer);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&peer);
        if (inet_pton(AF_INET, c.address, &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &a6->sin6_addr), 1) << c.address;
            a6->sin6_family = AF_INET6;
        }
        EXPECT_EQ(tcp_peer_allowed(n, reinterpret_cast<const sockaddr*>(&peer)), c.allowed) << c.address;
    }
    // A name without a list has no rule to match, and that must mean that any peer is let in, not
    // that none is.
    TcpServerName open_to_all;
    ASSERT_EQ(tcp_server_name_parse("TCPS_5000", open_to_all), nullptr);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.5", &any.sin_addr);
    EXPECT_TRUE(tcp_peer_allowed(open_to_all, reinterpret_cast<const sockaddr*>(&any)));

    in_addr a{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    // The text prints the address as the raw number held in s_addr. The bytes 10, 0, 0, 1 read on
    // a little-endian machine give 1 * 16777216 + 10 = 16777226.
    EXPECT_EQ(tcp_accept_text("TCPS_5000", a.s_addr, 0), "[TCPS_5000] Присоед. клиент: ip=16777226 sock#=0");
}

// A bad name is refused before any socket is made: nothing listens, and
// the text says what is wrong.
TEST_F(Tcp, BadNamesAreRefusedWithTheirReason) {
    for (const char* name : {"TCPS_70000", "TCPS_-1", "TCPS_abc", "TCPS_ 5x", "TCPS_0", "TCPC_127.0.0.1",
                             "TCPC_127.0.0.1:0", "TCPC_256.0.0.1", "TCPC_bad host:80"}) {
        diagnostics_clear();
        // A value that a failed open must leave alone; 7 would be lost if the open wrote a number
        // before it refused the name.
        PortNumber n = 7;
        EXPECT_EQ(port_open(&n, name), BadParameters) << name;
        EXPECT_EQ(n, 7) << name;
        ASSERT_EQ(diagnostics().size(), 1u) << name;
        // rfind with position 0 can match at the start of the text alone, so this checks the
        // prefix and leaves the reason after it free.
        EXPECT_EQ(diagnostics()[0].rfind(std::string("[") + name + "] Неверное имя порта: ", 0), 0u)
            << diagnostics()[0];
    }
    // Port 1 is the number a first open receives, so a slot left half taken by one of the refused
    // names would show here.
    EXPECT_EQ(port_kind(1), -1);
}

// Clients join one at a time, each awaited before the next connects, so peers[i] sits in entry i
// of the slot. The later steps rely on that when they close peers[3] and look for entry 3.
TEST_F(Tcp, ServerTakesSixteenClientsOnePerPoll) {
    PortNumber n = open_server();
    ASSERT_EQ(port_kind(n), TcpServer);
    const int port = server_port(n);
    std::vector<int> peers;
    for (int i = 1; i <= 16; ++i) {
        peers.push_back(connect_to(port));
        ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == i; })) << i;
        // Each has spoken: a place that has never seen a byte goes to a
        // newcomer instead (TcpPeers.IdleClientsDoNotLockTheLineOut).
        ASSERT_EQ(send(peers.back(), "x", 1, 0), 1);
        // Nothing is read in this loop, so the bytes add up: after client i the port holds at
        // least i of them. Waiting for that count proves the port has seen this client speak.
        ASSERT_TRUE(eventually([&] { return port_avail(n) >= i; }));
    }
    port_purge(n);
    peers.push_back(connect_to(port));  // waits in the listen backlog
    // The connect succeeds although no place is free, because the kernel completes the handshake
    // for the backlog without the port.
    ASSERT_GE(peers.back(), 0);
    // Several polls, so that a text repeated on each poll would push the count below past 17.
    for (int i = 0; i < 5; ++i) port_avail(n);
    EXPECT_EQ(clients(n), 16) << "the 17th waits";
    EXPECT_EQ(diagnostics().size(), 17u) << "16 joined, and one word that every place is taken";
    EXPECT_NE(diagnostics().back().find("все 16 мест заняты"), std::string::npos) << diagnostics().back();
    EXPECT_NE(diagnostics()[0].find("Присоед. клиент: ip=16777343 sock#=0"), std::string::npos) << diagnostics()[0];

    close(peers[3]);  // the fourth client leaves
    // The first two conditions also hold before the port notices that the fourth client left. The
    // eighteenth text, the one for the newcomer, is what shows that the exchange took place.
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_slot(n)->tcp.sockets[3] != -1 && clients(n) == 16 && diagnostics().size() == 18u; }));
    EXPECT_NE(diagnostics().back().find("sock#=3"), std::string::npos) << "the 17th takes the freed entry";
    for (int fd : peers) close(fd);
}

// A wait for input sleeps while a client waits in the backlog with every
// place taken (the listener stays readable then).
TEST_F(Tcp, WaitsSleepWithSixteenClientsAndOneMoreWaiting) {
    PortNumber n = open_server();
    const int port = server_port(n);
    std::vector<int> peers;
    for (int i = 1; i <= 17; ++i) {
        peers.push_back(connect_to(port));
        // The seventeenth client is connected but not awaited, since it stays in the backlog and
        // the count would never reach 17.
        if (i <= 16) {
            ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == i; })) << i;
            ASSERT_EQ(send(peers.back(), "x", 1, 0), 1);  // spoken: its place is kept
            ASSERT_TRUE(eventually([&] { return port_avail(n) >= i; }));
        }
    }
    // The sixteen bytes must go first, or the read below would return at once and measure no wait.
    port_purge(n);
    timespec before{}, after{};
    // CPU time of this thread, not elapsed time: a sleeping wait and a spinning one both last 315
    // ms, and they differ in the processor time they use.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    std::uint8_t b = 0;
    EXPECT_EQ(port_read(n, &b, 1, 315), 0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 100.0) << "a 315 ms wait that spins uses about all of it";
    for (int fd : peers) close(fd);
}

// A reply that came after its request gave up waits in the socket; the purge
// before the next request drops it, on both kinds of TCP port.
TEST_F(Tcp, LateReplyInTheSocketIsPurged) {
    int listener = loopback_listener();
    PortNumber client = open_port("TCPC_127.0.0.1:" + std::to_string(port_of(listener)));
    ASSERT_TRUE(eventually([&] { port_avail(client); return port_link_up(client) == 1; }));
    // The link is already up, so the connection is waiting in the listener's queue and this accept
    // does not block.
    int server_side = accept(listener, nullptr, nullptr);

    PortNumber server = open_server();
    int client_side = connect_to(server_port(server));
    ASSERT_TRUE(eventually([&] { port_avail(server); return clients(server) == 1; }));
    port_purge(server);

    // Each port is paired with the test's end of its connection: what is sent on peer arrives at
    // port n.
    for (auto [n, peer] : {std::pair{client, server_side}, std::pair{server, client_side}}) {
        ASSERT_EQ(send(peer, "\xAA\xBB", 2, 0), 2);  // late, unread
        const int sock = port_slot(n)->tcp.sockets[0];
        char peek[2];
        // MSG_PEEK leaves the bytes where they are. Waiting with port_avail could move them into
        // the port's own buffer, and the purge would then no longer be tested against bytes still
        // in the socket.
        ASSERT_TRUE(eventually([&] { return recv(sock, peek, 2, MSG_PEEK | MSG_DONTWAIT) == 2; }));
        port_purge(n);
        // Sent after the purge, so the read below tells the two apart: 0x00 is the new reply, 0xAA
        // would be the late one.
        ASSERT_EQ(send(peer, "\x00", 1, 0), 1);  // the reply to the new request
        std::uint8_t reply = 0xEE;
        EXPECT_EQ(port_read(n, &reply, 1, 1000), 1);
        EXPECT_EQ(reply, 0x00) << "port " << n;
    }
    close(server_side);
    close(client_side);
    close(listener);
}

// The first client is awaited before the second connects, which fixes a in entry 0 and b in entry
// 1.
TEST_F(Tcp, ServerMergesClientsInEntryOrderAndSendsToAll) {
    PortNumber n = open_server();
    int a = connect_to(server_port(n));
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 1; }));
    int b = connect_to(server_port(n));
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 2; }));
    // The second client sends first on purpose: merging by arrival would give CDAB, merging by
    // entry gives ABCD.
    send(b, "\x43\x44", 2, 0);
    send(a, "\x41\x42", 2, 0);
    // Asks the kernel how many bytes lie unread in an entry's socket, without the port taking
    // them. Both must hold their two bytes before the single read, or the order seen would depend
    // on timing.
    auto waiting = [&](int entry) {
        int w = 0;
        ioctl(port_slot(n)->tcp.sockets[entry], FIONREAD, &w);
        return w;
    };
    ASSERT_TRUE(eventually([&] { return waiting(0) == 2 && waiting(1) == 2; }));
    std::uint8_t got[4] = {};
    // The result is 1 although four bytes were asked for and delivered: it tells success, not a
    // byte count. A read that times out gives 0.
    ASSERT_EQ(port_read(n, got, 4, 1000), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "ABCD");

    const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
    port_write(n, frame.data(), 4);
    for (int peer : {a, b}) EXPECT_EQ(received(peer, 4), frame) << "every client gets what is written";
    close(a);
    close(b);
}

// With nobody connected the write is still recorded, and no error line follows it, unlike a write
// on a client port whose link is down. The expected text is converted because the log is kept in
// CP866.
TEST_F(Tcp, ServerWithoutClientsLogsTheSendOnly) {
    PortNumber n = open_server();
    const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
    port_write(n, frame.data(), 4);
    EXPECT_EQ(log(), to_cp866("\r\nВход в программу\r\n\n\n STAMP Запись (порт 1)-> 60 11 11 9A \n"));
}

TEST_F(Tcp, ServerDropsClientsThatResetOrFlood) {
    PortNumber n = open_server();
    int a = connect_to(server_port(n));
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 1; }));
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end, so the port meets a receive error rather than an end of stream.
    linger l{1, 0};
    setsockopt(a, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(a);  // reset
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 0; }));

    // A quiet client's bytes are kept; a client that sends more than the ring
    // holds is dropped before it can overwrite them.
    int quiet = connect_to(server_port(n));
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 1; }));
    ASSERT_EQ(send(quiet, "\x00", 1, 0), 1);
    // The quiet byte must be inside the port before the flood starts, so that it is the oldest one
    // there and at risk of being overwritten.
    ASSERT_TRUE(eventually([&] { return port_avail(n) == 1; }));
    int flood = connect_to(server_port(n));
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 2; }));
    diagnostics_clear();
    std::vector<char> junk(1 << 20, 0x55);
    // The send blocks once the socket buffers are full, and they drain through the polls of this
    // thread, so it needs a thread of its own. MSG_NOSIGNAL keeps the dropped connection from
    // ending the test program with SIGPIPE.
    std::thread writer([&] { send(flood, junk.data(), junk.size(), MSG_NOSIGNAL); });
    EXPECT_TRUE(eventually([&] { port_avail(n); return clients(n) == 1; })) << "the flooding client is dropped";
    // Joined before the close, so that the descriptor is not closed while the other thread still
    // sends on it. The port's drop of the connection is what ends a blocked send.
    writer.join();
    close(flood);
    EXPECT_GE(port_slot(n)->tcp.sockets[0], 0) << "the quiet client stays";
    // Some of the flood may have been taken in before the drop, so the count is bounded rather
    // than exact.
    EXPECT_LE(port_avail(n), 9999);
    std::uint8_t first = 0xEE;
    ASSERT_EQ(port_read(n, &first, 1, 100), 1);
    EXPECT_EQ(first, 0x00) << "what the quiet client sent was not overwritten";
    ASSERT_FALSE(diagnostics().empty());
    EXPECT_NE(diagnostics().back().find("sock#=1"), std::string::npos) << diagnostics().back();
    port_purge(n);
    EXPECT_EQ(port_avail(n), 0);
    close(quiet);
}

TEST_F(Tcp, ClientConnectsExchangesAndSurvivesOrderlyCloseAndReset) {
    int listener = loopback_listener();
    PortNumber n = open_port("TCPC_127.0.0.1:" + std::to_string(port_of(listener)));
    // Opening does not wait for the connection; the polls below carry it through.
    EXPECT_EQ(port_link_up(n), 0);
    const Bytes frame = {0x60, 0x11, 0x11, 0x9A};
    port_write(n, frame.data(), 4);  // not connected yet
    EXPECT_EQ(log(), to_cp866("\r\nВход в программу\r\n\n\n STAMP Запись (порт 1)-> 60 11 11 9A "
                              "\n\r\n STAMP Ошибка записи в порт 1<> (код 0)"));
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; }));
    int peer = accept(listener, nullptr, nullptr);
    port_write(n, frame.data(), 4);
    EXPECT_EQ(received(peer, 4), frame);
    send(peer, "\x00", 1, 0);
    std::uint8_t reply = 0xEE;
    EXPECT_EQ(port_read(n, &reply, 1, 1000), 1);
    EXPECT_EQ(reply, 0);

    close(peer);  // orderly close: the client sets itself up anew
    // The fall of the link is awaited separately. Waiting for 1 alone would be satisfied by the
    // old link before the close is noticed.
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 0; }));
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; }));
    peer = accept(listener, nullptr, nullptr);
    linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // The same two waits follow as after the orderly close, because a reset reaches the port as an
    // error and must lead to a new connect as well.
    close(peer);  // reset
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 0; }));
    ASSERT_TRUE(eventually([&] { port_avail(n); return port_link_up(n) == 1; })) << "and connects again";
    close(accept(listener, nullptr, nullptr));
    close(listener);
}

// Failures are counted by watching the slot's counter change between polls. The 1002nd is seen
// too: the counter then falls from 1001 to 0, which still differs from the last value, and that is
// the failure that brings the text.
TEST_F(Tcp, RefusedConnectsGiveOneTextPer1002Failures) {
    PortNumber n = open_port("TCPC_127.0.0.1:" + std::to_string(closed_port()));
    PortSlot& s = *port_slot(n);
    int failures = 0;
    std::uint32_t last = 0;
    // The bound on polls ends the loop if the port stops trying; the check after it then reports
    // the shortfall.
    for (int polls = 0; polls < 20000 && failures < 1002; ++polls) {
        port_avail(n);
        if (s.tcp.connect_failures != last) {
            ++failures;
            last = s.tcp.connect_failures;
            if (failures == 1001) {
                EXPECT_TRUE(diagnostics().empty()) << "silent for the first 1001";
            }
        }
        // A short nap while a connect is in flight gives the kernel time to refuse it, instead of
        // spending the bounded polls on waiting.
        if (s.tcp.connecting) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(failures, 1002);
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_EQ(diagnostics()[0].rfind("[TCPC_127.0.0.1:", 0), 0u);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_NE(diagnostics()[0].find("] connect(): ошибка 111"), std::string::npos) << diagnostics()[0];
    EXPECT_EQ(s.tcp.connect_failures, 0u);
    // A few polls, since starting a connect and learning of its refusal can fall into different
    // ones.
    for (int polls = 0; polls < 4; ++polls) port_avail(n);
    EXPECT_GT(s.tcp.connect_failures, 0u) << "and it goes on trying";
}

TEST_F(Tcp, ConnectThatHangsIsGivenUpAfterTenSeconds) {
    // A listener whose backlog is full drops further handshakes.
    int listener = loopback_listener(0);
    const int port = port_of(listener);
    const std::vector<int> fillers = fill_backlog(port);
    // The first handshake completes and fills the queue.
    ASSERT_TRUE(eventually([&] {
        pollfd p{fillers[0], POLLOUT, 0};
        return poll(&p, 1, 0) == 1;
    }));
    PortNumber n = open_port("TCPC_127.0.0.1:" + std::to_string(port));
    PortSlot& s = *port_slot(n);
    // The socket of the connect in flight (-1 for none).
    auto connecting_fd = [&] {
        for (const TcpState::Attempt& a : s.tcp.attempts)
            if (a.fd >= 0) return a.fd;
        return -1;
    };
    port_avail(n);
    // A kernel that completes the handshake anyway does so at once.
    if (connecting_fd() >= 0) {
        pollfd p{connecting_fd(), POLLOUT, 0};
        poll(&p, 1, 200);
    }
    port_avail(n);
    if (s.tcp.connected) GTEST_SKIP() << "this kernel completed the handshake";
    ASSERT_EQ(s.tcp.connecting, 1u);
    // Holds the local port of the connecting socket, despite its name. It identifies the socket
    // better than the descriptor, whose number the kernel may hand out again after a close.
    int peer_port_before = -1;
    {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(connecting_fd(), reinterpret_cast<sockaddr*>(&me), &len);
        peer_port_before = ntohs(me.sin_port);
    }
    // The tick counter is moved instead of waiting: 9000 ms is short of the ten-second limit, and
    // the further 1100 make 10100, just past it.
    ms_ticks_set(ms_ticks.load() + 9000);
    port_avail(n);
    EXPECT_EQ(s.tcp.connecting, 1u) << "not yet";
    ms_ticks_set(ms_ticks.load() + 1100);
    port_avail(n);
    EXPECT_EQ(s.tcp.connecting, 0u) << "given up";
    EXPECT_EQ(connecting_fd(), -1) << "the socket of the failed connect is not reused";
    EXPECT_EQ(s.tcp.sockets[0], -1);
    port_avail(n);
    port_avail(n);
    // The new connect may already have completed, in which case its descriptor is in sockets[0]
    // and no longer among the attempts.
    const int again = s.tcp.connected ? s.tcp.sockets[0] : connecting_fd();
    ASSERT_NE(again, -1);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(again, reinterpret_cast<sockaddr*>(&me), &len);
    EXPECT_NE(ntohs(me.sin_port), peer_port_before) << "a new socket";
    EXPECT_TRUE(s.tcp.connecting == 1u || s.tcp.connected == 1u) << "the next poll starts a new connect";
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST_F(Tcp, CloseReleasesEverything) {
    PortNumber n = open_server();
    // Taken before the close, because server_port reads the listener from the slot.
    const int port = server_port(n);
    int a = connect_to(port);
    ASSERT_TRUE(eventually([&] { port_avail(n); return clients(n) == 1; }));
    port_close(n);
    // The fixture closes whatever is listed in opened, so n is taken off the list to keep it from
    // being closed twice.
    opened.clear();
    char c;
    // A blocking receive that returns 0 means an orderly end of the stream; a reset would give -1.
    EXPECT_EQ(recv(a, &c, 1, 0), 0) << "the client sees the end";
    EXPECT_EQ(connect_to(port), -1) << "nothing listens any more";
    // The first client's end is still open, so the kernel still keeps the old connection on this
    // address. A plain bind would be refused as in use, and the reopening checks that the port's
    // own listener is not.
    PortNumber again = open_port("TCPS_127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(again, n) << "the port can be opened again at once";
    close(a);
}
