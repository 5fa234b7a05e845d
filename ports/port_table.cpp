// The table of 32 ports, the start of the layer, opening by name and closing.
#include "port_slot.h"
#include "serial_port.h"
#include "tcp_port.h"
#include "ticks.h"
#include "traffic_log.h"
#include "usb_binding.h"
#include "usb_port.h"

#include <csignal>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
PortSlot table[kPortCount];
bool started = false;

void discard(const char*, int) {}
std::atomic<PortDiagnosticHook> diagnostic_hook{discard};

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

void PortSlot::clear() {
    echo_forget(*this);
    tx.release();
    rx.release();
    std::memset(name, 0, sizeof name);
    handle = -1;
    usb_handle = nullptr;
    in_use = 0;
    transceiver = 0;
    write_lost_reported = 0;
    connect_deadline = 0;
    kind.store(Serial, std::memory_order_release);
    sub_port = 0;
    crystal_hz = 0;
    device_serial = 0;
    usb_errors.store(0, std::memory_order_relaxed);
    baud = 0;
    data_bits = 0;
    parity = 0;
    stop_bits = 0;
    for (int& s : sockets) s = -1;
    connected = connecting = 0;
    remote_addr = 0;
    connect_failures = 0;
    remote_port = 0;
    write_moment_us.store(0, std::memory_order_relaxed);
    write_spread_us.store(0, std::memory_order_relaxed);
    tx_queued_total = tx_taken_total = 0;
    stamp_byte.store(~std::uint64_t(0), std::memory_order_relaxed);
    timed_at_us.store(0, std::memory_order_relaxed);
    timed_first_byte.store(0, std::memory_order_relaxed);
    timed_count.store(0, std::memory_order_relaxed);
    timed_state.store(TimedNone, std::memory_order_relaxed);
}

PortSlot& port_slot_at(int index) { return table[index]; }

PortSlot* port_slot(PortNumber number) {
    if (number < 1 || number > kPortCount) return nullptr;
    PortSlot& s = table[number - 1];
    return s.in_use ? &s : nullptr;
}

int port_kind(PortNumber number) {
    PortSlot* s = port_slot(number);
    return s ? s->kind.load(std::memory_order_acquire) : -1;
}

void port_set_diagnostic_hook(PortDiagnosticHook hook) { diagnostic_hook.store(hook ? hook : discard); }

void port_diagnostic(const char* text, int level) { diagnostic_hook.load()(text, level); }

void port_diagnosticf(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    port_diagnostic(buf, 10);
}

std::int32_t port_name_number(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        v = v * 10 + (*text++ - '0');
        if (v > 0xFFFFFFFFll) v = 0xFFFFFFFFll;  // saturate instead of overflowing
    }
    return std::int32_t(std::uint32_t(negative ? -v : v));
}

void port_system_init() {
    if (started) return;
    for (int i = 0; i < kPortCount; ++i) {
        table[i].clear();
        table[i].number = std::uint16_t(i + 1);
    }
    log_open();
    started = true;
}

PortError port_open(PortNumber* number, const char* name) {
    if (!started) return NotInitialised;
    int index = -1;
    for (int i = 0; i < kPortCount; ++i) {
        if (!table[i].in_use) {
            index = i;
            break;
        }
    }
    if (index < 0) return BadPortNumber;
    if (!name || !name[0]) return BadParameters;
    // The slot keeps 99 characters; a longer name would open something else
    // than what was asked for, so it is refused.
    if (std::strlen(name) > size_t(kPortNameMax)) return BadParameters;

    PortSlot& s = table[index];
    s.tx.release();
    // Nobody serves the slot now: the counts of the rings begin again.
    s.tx_queued_total = s.tx_taken_total = 0;
    s.stamp_byte.store(~std::uint64_t(0), std::memory_order_relaxed);
    s.timed_state.store(TimedNone, std::memory_order_relaxed);
    s.write_moment_us.store(0, std::memory_order_relaxed);
    s.usb_errors.store(0, std::memory_order_relaxed);
    s.write_lost_reported = 0;
    std::snprintf(s.name, sizeof s.name, "%s", name);
    for (int& sock : s.sockets) sock = -1;
    s.connected = s.connecting = 0;

    PortKind kind = Serial;
    if (starts_with(name, "U_")) {
        s.usb_handle = nullptr;
        usb_library_load();
        usb_service_start();
        PortError r = usb_port_open(s, name);
        if (r != 0) return r;
        kind = UsbConverter;
    } else if (std::strcmp(name, "STUB") == 0) {
        kind = Stub;
    } else if (starts_with(name, "TCPS_")) {
        PortError r = tcp_server_open(s, name);
        if (r != 0) return r;
        kind = TcpServer;
    } else if (starts_with(name, "TCPC_")) {
        PortError r = tcp_client_open(s, name);
        if (r != 0) return r;
        kind = TcpClient;
    } else {
        PortError r = serial_open(s, name);
        if (r != 0) {
            *number = 0;
            return r;
        }
    }

    // The USB service thread serves a slot from the moment its kind says
    // UsbConverter, so the rings exist before the kind is published.
    if (kind == UsbConverter && !s.tx.allocate()) return BadPortNumber;
    s.transceiver = 0;
    echo_forget(s);
    s.rx.allocate();
    s.in_use = 1;
    s.kind.store(kind, std::memory_order_release);
    if (kind == UsbConverter) usb_service_resume();
    *number = PortNumber(index + 1);
    return PortOk;
}

int port_close(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 1;
    switch (s->kind.load(std::memory_order_acquire)) {
        case Serial: serial_close(*s); break;
        case TcpServer: tcp_server_close(*s); break;
        case TcpClient: tcp_client_close(*s); break;
        case UsbConverter: usb_port_close(*s); break;
        default: break;
    }
    s->rx.release();
    s->tx.release();
    s->in_use = 0;
    return 1;
}

void port_release_for_exit() {
    for (PortSlot& s : table)
        if (s.in_use && s.kind.load(std::memory_order_relaxed) == Serial) serial_release_claim(s);
}

namespace {
void release_and_die(int sig) {
    port_release_for_exit();
    signal(sig, SIG_DFL);
    raise(sig);
}
}  // namespace

void port_release_on_fatal_signals() {
    struct sigaction sa {};
    sa.sa_handler = release_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}
