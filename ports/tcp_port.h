// TCP server and client ports on non-blocking POSIX sockets (tcp_server.cpp,
// tcp_client.cpp). Internal.
#pragma once

#include "port_slot.h"

#include <cstdint>
#include <string>

PortError tcp_server_open(PortSlot& slot, const char* name);
PortError tcp_client_open(PortSlot& slot, const char* name);
void tcp_server_close(PortSlot& slot);
void tcp_client_close(PortSlot& slot);

void tcp_server_poll(PortSlot& slot);  // accepts at most one waiting client
int tcp_client_poll(PortSlot& slot);   // advances the connection; -1 on a failed connect

int tcp_server_pump(PortSlot& slot);
int tcp_client_pump(PortSlot& slot);
void tcp_server_send(PortSlot& slot, const std::uint8_t* bytes, int count);
int tcp_client_send(PortSlot& slot, const std::uint8_t* bytes, int count);  // 0 or errno
// Waits up to ms for input, or for a connect in flight to move on.
void tcp_client_wait(PortSlot& slot, int ms);

// Seam for the look-up of a client's server (getaddrinfo), so that tests can
// play a name server that fails or never answers; nullptr restores the real one.
struct addrinfo;
using TcpResolver = int (*)(const char* host, const char* port, const struct addrinfo* hints, struct addrinfo** out);
void tcp_set_resolver(TcpResolver look_up);

// Who listens on the TCP port a TCPS_ name asks for: "command, pid N" into
// text; 1 when it could be found out (the caller may see the holder's
// descriptors), else 0.
int tcp_listener_holder(const char* name, char* text, int size);

// The accepted-client text, with the address as the number whose lowest byte
// is the address's first byte.
std::string tcp_accept_text(const char* port_name, std::uint32_t addr_be, int entry);
