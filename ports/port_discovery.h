// The list of ports present: serial ports from /sys/class/tty and the
// channels of the maker's USB-RS485 converters, built once at start-up.
#pragma once

#include <string>

constexpr int kPresentPorts = 16;
constexpr int kPresentNameSize = 20;  // 19 characters and the terminator

extern char present_ports[kPresentPorts][kPresentNameSize];
extern int present_port_count;

// Builds present_ports; 1.
int port_enumerate();
// 1 when one of the 16 entries equals the name, ignoring case.
int port_exists(const char* name);
// Whether the list can hold a port of this name: serial lines and converter
// channels; not the dummy port, TCP ports or device paths, which are opened
// as they stand.
bool port_name_is_listed(const char* name);

// The folder that lists the tty devices (tests point it at a fixture tree).
void port_discovery_set_root(const std::string& sys_class_tty);

// The comparison of the list's sort: COM names by their number, others by
// character codes. Negative, 0 or positive.
int port_name_compare(const char* a, const char* b);
