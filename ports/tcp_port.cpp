#include "tcp_port.h"
PortError tcp_server_open(PortSlot&, const char*) { return -1; }
PortError tcp_client_open(PortSlot&, const char*) { return -1; }
void tcp_server_close(PortSlot&) {}
void tcp_client_close(PortSlot&) {}
void tcp_server_poll(PortSlot&) {}
int tcp_client_poll(PortSlot&) { return 1; }
int tcp_server_pump(PortSlot&) { return 0; }
int tcp_client_pump(PortSlot&) { return 0; }
void tcp_server_send(PortSlot&, const std::uint8_t*, int) {}
int tcp_client_send(PortSlot&, const std::uint8_t*, int) { return 0; }
void tcp_wait_readable(PortSlot&, int) {}
