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

// Why a port of this name is not there, for a port that failed to open as
// missing, from the list built last: which converter or channel is missing
// and which ports are present. "" for the kinds the list cannot hold.
std::string port_absent_advice(const char* name);

// What a port of the list is, where the system says it: the product and
// the /dev/serial/by-id name of a USB serial adapter, the device of a
// COM port, a converter's product, serial number and channel. "" for a name
// the list does not hold. Valid until the next port_enumerate.
const char* port_description(const char* name);

// The folders that list the tty devices and their stable names (tests point
// them at a fixture tree).
void port_discovery_set_root(const std::string& sys_class_tty,
                             const std::string& serial_by_id = "/dev/serial/by-id");

// The comparison of the list's sort: COM names by their number, others by
// character codes. Negative, 0 or positive.
int port_name_compare(const char* a, const char* b);
