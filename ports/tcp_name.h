// The names of TCP ports, read strictly:
//   TCPS_[ADDR:]PORT[@PEER[,PEER...]]  a server on ADDR (numeric IPv4 or
//       [IPv6]; every IPv4 interface without it) that serves only the listed
//       peers (numeric addresses, each with an optional /prefix);
//   TCPC_HOST:PORT  a client of HOST (a name, numeric IPv4 or [IPv6]).
// PORT is decimal digits, 1 to 65535. Internal to the port layer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

constexpr int kTcpPeerRules = 24;  // more do not fit in a port name anyway

// One peer of a server's list: an address and how many leading bits count.
struct TcpPeerRule {
    int family = 0;  // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
    int prefix = 0;
};

struct TcpServerName {
    bool any_address = true;    // no ADDR, 0.0.0.0 or [::]: every interface
    sockaddr_storage bind_to{};  // ADDR and PORT
    socklen_t bind_length = 0;
    std::uint16_t port = 0;
    int peer_count = 0;  // 0: any peer
    TcpPeerRule peers[kTcpPeerRules];
};

struct TcpClientName {
    char host[100] = {};  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
};

// Each returns nullptr when the name is good, or else why it is not (UTF-8).
const char* tcp_server_name_parse(const char* name, TcpServerName& out);
// A client name: TCPC_HOST:PORT, or RFC2217_HOST:PORT (the same link, with
// Telnet com port control over it).
const char* tcp_client_name_parse(const char* name, TcpClientName& out);

// Whether a server with this list serves a peer at this address. An IPv4
// rule also covers the IPv4-mapped IPv6 form of its addresses.
bool tcp_peer_allowed(const TcpServerName& server, const sockaddr* peer);

// A peer's address as text: dotted IPv4 (also for a mapped one) or IPv6.
void tcp_address_text(const sockaddr* peer, char* text, int size);
