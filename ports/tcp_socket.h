// What the TCP server and client share: socket set-up, closing, sending a
// whole block, waiting, and gathering late replies. Internal.
#pragma once

#include "port_slot.h"

#include <poll.h>

#include <cstdint>

constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 1;

void drop_socket(int& fd);
bool set_nonblocking(int fd);
bool set_int(int fd, int level, int option, int value);
// Keep-alive and no delay on a connected (or connecting) socket; the text of
// what failed, or nullptr.
const char* tcp_socket_options(int fd);
// Sends all count bytes, waiting for room while the peer reads, up to a
// time that a line would take for them (20 ms a byte, 20 ms more): 0, or
// the errno of what failed (ETIMEDOUT when the peer does not read).
int tcp_send_all(int fd, const std::uint8_t* bytes, int count);
// Waits up to ms on the descriptors; sleeps when there are none.
void tcp_wait_on(pollfd* fds, nfds_t n, int ms);
// A late reply may still sit in a socket: pumped into the ring before a
// purge drops it, or the next request would read it as its own.
void tcp_gather_late(PortSlot& s, int (*pump)(PortSlot&));
