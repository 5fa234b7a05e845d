// port.out: every block sent, received or purged on a logged port, as a
// time-stamped line of hexadecimal bytes in CP866, appended in the working
// directory.
#pragma once

#include <atomic>
#include <cstdint>

// Bit n-1 set: port n is logged.
extern std::atomic<std::uint32_t> log_port_mask;

void log_open();   // opens port.out for appending and writes the start line
void log_close();  // closes it again (the programs never do; tests do)
bool log_is_open();

void log_send(unsigned port, const std::uint8_t* bytes, int count);
void log_receive(unsigned port, const std::uint8_t* bytes, int count);
void log_purge(unsigned port, const std::uint8_t* bytes, int count);
void log_write_error(std::uint16_t port, std::int32_t code);
