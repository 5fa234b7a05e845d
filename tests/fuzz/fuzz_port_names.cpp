// Port names as any bytes: every parser of a name (TCP server and client,
// RFC 2217 client, USB converter channel, device path) gives an answer
// within its ranges and never crashes, and the transport a name opens
// agrees with its form.
#include "port_discovery.h"
#include "serial_port.h"
#include "tcp_name.h"
#include "transport.h"
#include "usb_port.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > 99) size = 99;  // what a port name may hold
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str();  // a name ends at its first NUL
    const char* n = name.c_str();

    TcpServerName server;
    if (!tcp_server_name_parse(n, server)) {
        if (server.port == 0 || server.peer_count < 0 || server.peer_count > kTcpPeerRules) std::abort();
        for (int i = 0; i < server.peer_count; ++i) {
            const TcpPeerRule& r = server.peers[i];
            if (r.family == AF_INET ? r.prefix > 32 : r.family == AF_INET6 ? r.prefix > 128 : true) std::abort();
        }
        const int family = server.bind_to.ss_family;
        if (family == AF_INET ? server.bind_length != sizeof(sockaddr_in)
                              : family != AF_INET6 || server.bind_length != sizeof(sockaddr_in6))
            std::abort();
        if (std::strncmp(n, "TCPS_", 5) != 0) std::abort();
    }
    TcpClientName client;
    if (!tcp_client_name_parse(n, client)) {
        if (client.port == 0 || !client.host[0] || std::strlen(client.host) >= sizeof client.host) std::abort();
        if (std::strncmp(n, "TCPC_", 5) != 0 && std::strncmp(n, "RFC2217_", 8) != 0) std::abort();
    }
    if (n[0] == 'U' && n[1] == '_') usb_port_name_parse(n);
    if (serial_device_path(n).empty() || serial_device_path(n)[0] != '/') std::abort();

    const Transport& t = transport_for_name(n);
    const bool tcp = std::strncmp(n, "TCPS_", 5) == 0 || std::strncmp(n, "TCPC_", 5) == 0 ||
                     std::strncmp(n, "RFC2217_", 8) == 0;
    if ((t.kind == TcpServer || t.kind == TcpClient || t.kind == Rfc2217Client) != tcp) std::abort();
    if (port_name_is_listed(n) && (tcp || n[0] == '/' || std::strcmp(n, "STUB") == 0)) std::abort();
    return 0;
}
