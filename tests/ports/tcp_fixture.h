// The fixture of the TCP port tests: the port layer started, a fresh traffic
// log and the diagnostics captured; what a test opens is closed after it.
#pragma once
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "port.h"
#include "port_slot.h"
#include "tcp_port.h"
#include "test_support.h"
#include "traffic_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Fills the backlog of a listener made with a backlog of 0: its first
// handshake completes, and the kernel drops the ones after it unanswered,
// as a black-holed address does. The sockets are the caller's to close.
inline std::vector<int> fill_backlog(int port) {
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    return fillers;
}

class Tcp : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<PortNumber> opened;
    void SetUp() override {
        port_system_init();
        fresh_traffic_log();
        diagnostics_capture();
        diagnostics_clear();
    }
    void TearDown() override {
        for (PortNumber n : opened) port_close(n);
        tcp_set_resolver(nullptr);
        log_close();
    }
    PortNumber open_port(const std::string& name) {
        PortNumber n = 0;
        EXPECT_EQ(port_open(&n, name.c_str()), PortOk) << name;
        opened.push_back(n);
        return n;
    }
    std::string log() { return log_without_stamps(read_file(dir.file("port.out"))); }
    // A server on the loopback address, at a port that was free just now.
    PortNumber open_server(const std::string& peers = "") {
        const int fd = loopback_listener();
        const int port = port_of(fd);
        close(fd);
        return open_port("TCPS_127.0.0.1:" + std::to_string(port) + peers);
    }
    int server_port(PortNumber n) { return port_of(port_slot(n)->tcp.listener); }
    int clients(PortNumber n) {
        int c = 0;
        for (int s : port_slot(n)->tcp.sockets) c += s >= 0;
        return c;
    }
};
