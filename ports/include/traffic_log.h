// port.out: every block sent, received or purged on a logged port, as a
// time-stamped line of hexadecimal bytes in CP866, appended in the working
// directory.
#pragma once

#include <atomic>
#include <cstdint>

// Bit n-1 set: port n is logged.
extern std::atomic<std::uint32_t> log_port_mask;

// Before log_open: `enabled` false keeps port.out shut (nothing is written
// or created); with rotate_at > 0, a port.out that has grown past that many
// bytes is renamed to port.out.1 (replacing the one before) and begun anew,
// so that a program that runs for months keeps at most about twice that.
void log_configure(bool enabled, std::int64_t rotate_at);

void log_open();   // opens port.out for appending and writes the start line
void log_close();  // closes it again (the programs never do; tests do)
bool log_is_open();
// Why the last log_open could not open port.out (an errno; ELOOP for a
// link, which is not followed), or 0.
int log_open_error();

void log_send(unsigned port, const std::uint8_t* bytes, int count);
void log_receive(unsigned port, const std::uint8_t* bytes, int count);
void log_purge(unsigned port, const std::uint8_t* bytes, int count);
void log_write_error(std::uint16_t port, std::int32_t code);
