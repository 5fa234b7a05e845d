/*
 * Turns a port name into fixed-size records of addresses and numbers, and later checks a
 * connecting address against such a record's list. Both parsers reset their output, cut the text
 * into pieces and hand them to small strict readers, stopping at the first bad piece with an
 * explanation; the output may then be partly filled. Rules naming an IPv4-mapped IPv6 address are
 * stored as IPv4, and tcp_peer_allowed folds a mapped peer the same way, so the two must be
 * changed together. Nothing here opens a socket or resolves a host name.
 */
#include "tcp_name.h"
#include "language.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Decimal digits only, 1 to 65535.
bool port_number(const std::string& text, std::uint16_t& out) {
    // At most five digits keep v within 99999, so the sum cannot overflow. Leading zeros pass:
    // "00080" gives 80.
    if (text.empty() || text.size() > 5) return false;
    long v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    out = std::uint16_t(v);
    return true;
}

// A numeric address, "a.b.c.d" or an IPv6 address with or without brackets.
bool numeric_address(std::string text, int& family, std::uint8_t bytes[16]) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // inet_pton writes 4 bytes for IPv4 and 16 for IPv6, both in network order. prefix_matches
    // relies on that order, as it compares from the most significant byte.
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

// Without a slash, substr takes the whole text and the prefix stays at the full 32 or 128 bits, so
// the rule names a single host. On failure the rule may be half written.
bool peer_rule(const std::string& text, TcpPeerRule& rule) {
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (!numeric_address(address, rule.family, rule.bytes)) return false;
    const int bits = rule.family == AF_INET ? 32 : 128;
    rule.prefix = bits;
    if (slash == std::string::npos) return true;
    const std::string prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3) return false;
    int v = 0;
    for (char c : prefix) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    // A prefix of 0 is accepted and matches every address of the rule's family.
    if (v > bits) return false;
    rule.prefix = v;
    return true;
}

// "::ffff:a.b.c.d" names an IPv4 peer, and peers are matched as IPv4: the
// rule is kept as the IPv4 address it names (its prefix less the 96 bits of
// the mapping). A shorter prefix reaches past the mapping and stays IPv6.
void rule_as_ipv4(TcpPeerRule& rule) {
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (rule.family != AF_INET6 || rule.prefix < 96 || std::memcmp(rule.bytes, kMapped, 12) != 0) return;
    rule.family = AF_INET;
    std::memmove(rule.bytes, rule.bytes + 12, 4);
    rule.prefix -= 96;
}

bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, size_t(whole)) != 0) return false;
    const int rest = bits % 8;
    // With 128 bits, whole is 16, so going on would read past the address.
    if (rest == 0) return true;
    const std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// Splits "HOST:PORT" or "[IPv6]:PORT" at the port's colon.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
    // The host keeps its brackets: "[::1]:502" gives "[::1]" and "502". An empty port gets through
    // here and is refused by port_number.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(0, close + 1);
        port = text.substr(close + 2);
        return true;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return host.find(':') == std::string::npos;  // a bare IPv6 address needs its brackets
}
}  // namespace

const char* tcp_server_name_parse(const char* name, TcpServerName& out) {
    out = TcpServerName{};
    if (std::strncmp(name, "TCPS_", 5) != 0) return _("не имя TCP-сервера");
    std::string rest = name + 5;
    std::string peers;
    // The peers are cut off first, since IPv6 peers contain colons that would confuse the search
    // for the port.
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        peers = rest.substr(at + 1);
        rest = rest.substr(0, at);
        if (peers.empty()) return _("после @ нет ни одного адреса клиента");
    }
    std::string host, port;
    if (rest.find(':') == std::string::npos) {
        port = rest;
    } else if (!split_host_port(rest, host, port)) {
        return _("ожидается TCPS_[адрес:]порт[@клиент,...]");
    }
    if (!port_number(port, out.port)) return _("номер порта: цифры, от 1 до 65535");
    int family = AF_INET;
    std::uint8_t bytes[16] = {};  // no address: INADDR_ANY
    if (!host.empty()) {
        if (!numeric_address(host, family, bytes)) return _("адрес сервера: IPv4 a.b.c.d или [IPv6]");
        // 0.0.0.0 and [::] are every interface too, as no address is.
        out.any_address = std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; });
    }
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons. bind_length tells which of the two structures bind_to holds.
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.bind_to);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, bytes, 4);
        a->sin_port = htons(out.port);
        out.bind_length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.bind_to);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, bytes, 16);
        a->sin6_port = htons(out.port);
        out.bind_length = sizeof(sockaddr_in6);
    }
    size_t start = 0;
    while (!peers.empty() && start <= peers.size()) {
        const size_t comma = peers.find(',', start);
        const std::string item = peers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Tested before the rule is written, so the index stays inside the array.
        if (out.peer_count == kTcpPeerRules) return _("слишком много адресов клиентов");
        if (!peer_rule(item, out.peers[out.peer_count])) return _("адрес клиента: IPv4 или IPv6, можно с /префиксом");
        rule_as_ipv4(out.peers[out.peer_count++]);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return nullptr;
}

const char* tcp_client_name_parse(const char* name, TcpClientName& out) {
    out = TcpClientName{};
    const bool telnet = std::strncmp(name, "RFC2217_", 8) == 0;
    if (!telnet && std::strncmp(name, "TCPC_", 5) != 0) return _("не имя TCP-клиента");
    std::string host, port;
    if (!split_host_port(name + (telnet ? 8 : 5), host, port))
        return telnet ? _("ожидается RFC2217_узел:порт или RFC2217_[IPv6]:порт")
                      : _("ожидается TCPC_узел:порт или TCPC_[IPv6]:порт");
    if (!port_number(port, out.port)) return _("номер порта: цифры, от 1 до 65535");
    // split_host_port lets a host start with '[' only if it also ends with ']', so both ends can
    // be cut off.
    if (host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
        int family = 0;
        std::uint8_t bytes[16] = {};
        // A link-local address may name its interface: fe80::1%eth0.
        if (!numeric_address(host.substr(0, host.find('%')), family, bytes) || family != AF_INET6)
            return _("в скобках ожидается адрес IPv6");
    }
    if (host.empty()) return _("не указан узел");
    // Colons can come only from a bracketed IPv6 address here, as split_host_port refuses them in
    // a bare host.
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%'))
            return _("имя узла: буквы, цифры, '.', '-', '_'");
    std::snprintf(out.host, sizeof out.host, "%s", host.c_str());
    return nullptr;
}

bool tcp_peer_allowed(const TcpServerName& server, const sockaddr* peer) {
    if (server.peer_count == 0) return true;
    int family = peer->sa_family;
    const std::uint8_t* bytes = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
    } else if (family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        bytes = reinterpret_cast<const std::uint8_t*>(a6);
        // An IPv4 client of an IPv6 socket appears as ::ffff:a.b.c.d; its last four bytes are
        // compared with the IPv4 rules.
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            family = AF_INET;
            bytes += 12;
        }
    } else {
        return false;
    }
    for (int i = 0; i < server.peer_count; ++i) {
        const TcpPeerRule& r = server.peers[i];
        if (r.family == family && prefix_matches(r.bytes, bytes, r.prefix)) return true;
    }
    return false;
}

void tcp_address_text(const sockaddr* peer, char* text, int size) {
    // Leaves an empty text for any other address family, so size must be at least 1; 46 bytes hold
    // any IPv6 text.
    text[0] = 0;
    if (peer->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, socklen_t(size));
    } else if (peer->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6))
            inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(a6) + 12, text, socklen_t(size));
        else
            inet_ntop(AF_INET6, a6, text, socklen_t(size));
    }
}
