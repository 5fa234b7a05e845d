// TCP server and client ports on non-blocking POSIX sockets. Internal.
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

// The address and port of a "TCPC_a.b.c.d:port" name. Returns false for a
// name without ":" or with an address that is not dotted-decimal IPv4.
bool tcp_client_parse(const char* name, std::uint32_t* addr_be, std::uint16_t* port, bool* has_colon);

// The accepted-client text, with the address as the number whose lowest byte
// is the address's first byte.
std::string tcp_accept_text(const char* port_name, std::uint32_t addr_be, int entry);
