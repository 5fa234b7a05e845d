// Serial lines on Linux tty devices. Internal to the port layer.
#pragma once

#include "port_slot.h"

#include <termios.h>

#include <cstdint>
#include <string>

// Device path of a port name: "/..." as it stands, COM<n> is /dev/ttyS<n-1>,
// anything else /dev/<name>.
std::string serial_device_path(const char* name);

// The PortError for an errno of opening a device.
PortError serial_open_error(int err);

PortError serial_open(PortSlot& slot, const char* name);
void serial_close(PortSlot& slot);
// The process that holds the lock on the device of a port name, as
// "command, pid N"; 1 when /proc tells, else 0.
int serial_lock_holder(const char* name, char* text, int size);

// Puts data bits, parity and stop bits into a termios record. Returns 0, or
// EINVAL for a data-bit count the line cannot take. Unknown parity letters and
// stop-bit values leave those settings as they were.
int serial_build_termios(termios& t, std::uint8_t data_bits, char parity, std::uint8_t stop_bits);
// The raw 8N1 record that a freshly opened port starts from.
void serial_raw_termios(termios& t);

PortError serial_set_params(PortSlot& slot, std::uint32_t speed, std::uint8_t data_bits, char parity,
                            std::uint8_t stop_bits);
void serial_flow_control_on(PortSlot& slot);
void serial_modem_lines(PortSlot& slot, int mask, bool raise);

int serial_input_count(PortSlot& slot);   // bytes in the input queue, 0 when unknown
int serial_output_empty(PortSlot& slot);  // 1 when the transmitter has sent everything

// Waits up to timeout_ms for input and reads what is there, at most max
// bytes; 0 on time-out or hang-up.
int serial_read_some(PortSlot& slot, std::uint8_t* dst, int max, int timeout_ms);
// Reads what the input queue holds now, at most count bytes.
int serial_read_now(PortSlot& slot, std::uint8_t* dst, int count);
// Writes the whole block within 20 ms per byte + 20 ms. 0 or an errno.
int serial_write(PortSlot& slot, const std::uint8_t* src, int count);

// Arbitrary line speeds (termios2); serial_speed.cpp.
int serial_set_baud(int fd, std::uint32_t speed);
std::uint32_t serial_get_baud(int fd);

// Seam for the modem-line requests (TIOCMBIS / TIOCMBIC), so that tests on
// pseudo-terminals, which have no modem lines, can record them.
using ModemLineIoctl = int (*)(int fd, unsigned long request, int bits);
void serial_set_modem_ioctl(ModemLineIoctl hook);  // nullptr restores the real one
// Seam for the kernel's RS-485 mode (TIOCSRS485): tests see its argument.
struct serial_rs485;
using Rs485Ioctl = int (*)(int fd, struct serial_rs485* conf);
void serial_set_rs485_ioctl(Rs485Ioctl hook);  // nullptr restores the real one
