// The port layer: numbered ports over serial lines, USB-RS485 converter
// channels, TCP server and client sockets and a dummy port, behind one small
// procedural interface. Integer results, no exceptions.
#pragma once

#include <cstdint>
#include <string>

using PortNumber = std::uint16_t;  // slot index + 1; 0 means "no port"

enum PortKind : std::int8_t {
    Serial = 0,
    UsbConverter = 2,
    Stub = 3,
    TcpServer = 4,
    TcpClient = 6,
    Rfc2217Client = 7,  // a TCP client speaking Telnet with Com Port Control
};

// What went wrong opening or setting up a port, in the port layer's own
// terms: a space of its own, never confused with the system's errno values,
// which travel beside it (PortError::system) where one was the cause.
enum class PortFailure : std::uint8_t {
    None,
    NoFreeSlot,        // all 32 slots in use
    NotThere,          // no such device or converter, or it went away
    BadName,           // empty, too long, or not a name of its kind
    SettingsRefused,   // the converter or the line cannot take these settings
    Busy,              // another program holds it
    NotStarted,        // port_system_init was not called
    AccessDenied,      // no right to open the device
    UsbOpenRefused,    // the converter is there, but usb_open gave no handle
    UsbNoAnswer,       // the converter did not answer a request about itself
    UsbNoSuchChannel,  // the converter has fewer channels than the name asks for
    Rs485Refused,      // the serial driver has no RS-485 mode (transceiver type 8)
    SocketFailed,      // a socket could not be made or set up (see system)
    System,            // the system refused (see system)
};

// Result of port_open and port_set_params.
struct PortError {
    PortFailure failure = PortFailure::None;
    int system = 0;  // the errno behind it, 0 when none
    friend constexpr bool operator==(const PortError&, const PortError&) = default;
};
inline constexpr PortError PortOk{};
inline constexpr PortError BadPortNumber{PortFailure::NoFreeSlot};
inline constexpr PortError PortNotOpen{PortFailure::NotThere};
inline constexpr PortError BadParameters{PortFailure::BadName};
inline constexpr PortError BadParameterValues{PortFailure::SettingsRefused};
inline constexpr PortError PortBusy{PortFailure::Busy};
inline constexpr PortError NotInitialised{PortFailure::NotStarted};
inline constexpr PortError PortAccessDenied{PortFailure::AccessDenied};
// A failure the system reported with `err`, in the layer's terms.
constexpr PortError port_failure(PortFailure failure, int err) { return {failure, err}; }
constexpr PortError port_system_failure(int err) { return {PortFailure::System, err}; }

constexpr int kPortCount = 32;
constexpr int kPortNameMax = 99;

// Line mask bits of port_set_lines / port_clear_lines.
constexpr int kLineDtr = 1;
constexpr int kLineRts = 2;

void port_system_init();
PortError port_open(PortNumber* number, const char* name);
int port_close(PortNumber number);

PortError port_set_params(PortNumber number, std::uint32_t speed, std::uint8_t data_bits,
                          char parity, std::uint8_t stop_bits);
// PortOk, or why the port cannot switch the line as the type asks.
PortError port_set_transceiver(PortNumber number, std::uint8_t type);
int port_set_lines(PortNumber number, int mask);
int port_clear_lines(PortNumber number, int mask);

int port_read(PortNumber number, void* dst, std::int32_t count, std::int32_t timeout_ms);
int port_read_nowait(PortNumber number, void* dst, std::int32_t count);
int port_avail(PortNumber number);
void port_write(PortNumber number, const void* src, std::int32_t count);
void port_purge(PortNumber number);
int port_tx_empty(PortNumber number);

// Writes like port_write, with the first byte leaving at the CLOCK_MONOTONIC
// moment at_us (microseconds): a serial or TCP port writes then; a USB
// converter's service thread hands the first block over then and the next
// blocks at its usual gaps after it. 1: written on time; 0: the moment had
// passed (by more than kWriteAtLateUs) before it could be kept, and nothing
// was sent; -1: the port failed (part of the write may have gone out).
constexpr std::int64_t kWriteAtLateUs = 300;
int port_write_at(PortNumber number, const void* src, std::int32_t count, std::int64_t at_us);
// When the first byte of the port's latest write went to the line, or to the
// converter, as a CLOCK_MONOTONIC moment in microseconds, and how long that
// hand-over took. 1 when known (a USB write: once the service thread took it).
int port_last_write_moment(PortNumber number, std::int64_t* at_us, std::int32_t* spread_us);
// The USB converter's requests of four bytes follow each other this far apart.
constexpr std::int64_t kUsbBlockGapUs = 2000;
constexpr int kUsbBlockBytes = 4;

// A reply may still come on the port's line until `until_us`
// (CLOCK_MONOTONIC; 0: nothing in flight). Recorded where the next program
// to open the line sees it: port_open waits an exchange in flight out and
// purges what came of it, so that a reply to a program killed mid-exchange
// is never read as the next program's.
void port_exchange_in_flight(PortNumber number, std::int64_t until_us);

// 1 while the port's link stands: a TCP client is connected, a TCP server
// has at least one client; 1 for the other kinds of open port, 0 otherwise.
int port_link_up(PortNumber number);
// Whether the port is a TCP server that listens on every interface and
// serves any client (no address, 0.0.0.0 or [::], and no allow-list).
bool port_serves_anyone(PortNumber number);
// Whether the port has a link to make at all (the TCP ports).
bool port_has_link(PortNumber number);
// Why a TCP client's link could not be made, once it tried every address of
// its server: an errno (ECONNREFUSED, ETIMEDOUT, ...) or, for a failed name
// look-up, its EAI_ code (negative). 0 while up or still trying.
int port_link_failure(PortNumber number);
// The operator's text for a port_link_failure value (UTF-8).
std::string port_link_failure_text(int failure);
// Waits up to ms for input on the port (or for its link to move on).
void port_wait(PortNumber number, int ms);

// Who holds a port that port_open found busy: "command, pid N" into text;
// 1 when it could be found out (a serial device locked, or a TCP server's
// address listened on, by a process that /proc shows), else 0.
int port_busy_holder(const char* name, char* text, int size);

// The line's speed as the far end confirmed it (an RFC 2217 server), else as
// it was set; 0 when unknown.
std::uint32_t port_line_speed(PortNumber number);
// Kind of an open port, or -1 for a free or invalid number.
int port_kind(PortNumber number);

// The diagnostic hook: texts (UTF-8) of failures that are not returned as
// results, always with level 10. The default hook discards them.
using PortDiagnosticHook = void (*)(const char* text, int level);
void port_set_diagnostic_hook(PortDiagnosticHook hook);
void port_diagnostic(const char* text, int level);

// The operator's text for a PortError (UTF-8), naming the system's error
// where one was the cause; never a bare number.
std::string port_error_text(PortError error);
// Why a serial port refused this user, and what to do, from its device's
// owner and rights: the dialout advice only where the device belongs to a
// group the user is not in.
std::string port_access_denied_text(const char* port_name);
// The operator's text for an errno met on a port (UTF-8).
std::string port_system_error_text(int error);
