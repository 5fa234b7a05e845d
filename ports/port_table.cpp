// The table of 32 ports, the start of the layer, opening by name and closing.
#include "exchange_record.h"
#include "moment_wait.h"
#include "port_slot.h"
#include "serial_port.h"
#include "tcp_port.h"
#include "traffic_log.h"
#include "transport.h"
#include "language.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace {
PortSlot table[kPortCount];
bool started = false;

// Stands in for a missing hook, so port_diagnostic can call through the pointer without testing
// it.
void discard(const char*, int) {}
std::atomic<PortDiagnosticHook> diagnostic_hook{discard};

// In the order the names are tested; a serial line takes any other name.
const Transport* const kTransports[] = {&kUsbTransport,       &kStubTransport,       &kTcpServerTransport,
                                        &kTcpClientTransport, &kRfc2217Transport, &kSerialTransport};
}  // namespace

// Descriptors are overwritten with -1, not closed, so whoever clears a slot must have closed them
// first. The slot's number is left alone; port_system_init sets it right after.
void PortSlot::clear() {
    echo_forget(*this);
    rx.release();
    usb.tx.release();
    std::memset(name, 0, sizeof name);
    in_use = 0;
    opened_as = nullptr;
    transceiver = 0;
    write_lost_reported = 0;
    kind.store(Serial, std::memory_order_release);
    baud = 0;
    data_bits = 0;
    parity = 0;
    stop_bits = 0;
    write_moment_us.store(0, std::memory_order_relaxed);
    write_spread_us.store(0, std::memory_order_relaxed);
    serial.fd = -1;
    tcp.listener = -1;
    for (int& sock : tcp.sockets) sock = -1;
    tcp.connected = tcp.connecting = 0;
    tcp.connect_failures = 0;
    tcp.server = TcpServerName{};
    tcp.client = TcpClientName{};
    tcp.resolution.reset();
    tcp.resolve_started = tcp.resolve_retry = 0;
    tcp.address_index = 0;
    telnet = Rfc2217State{};
    usb.handle = nullptr;
    usb.sub_port = 0;
    usb.crystal_hz = 0;
    usb.device_serial = 0;
    usb.errors.store(0, std::memory_order_relaxed);
    usb.tx_queued_total = usb.tx_taken_total = 0;
    usb.stamp_byte.store(~std::uint64_t(0), std::memory_order_relaxed);
    usb.timed_at_us.store(0, std::memory_order_relaxed);
    usb.timed_first_byte.store(0, std::memory_order_relaxed);
    usb.timed_count.store(0, std::memory_order_relaxed);
    usb.timed_state.store(TimedNone, std::memory_order_relaxed);
}

const Transport& transport_for_name(const char* name) {
    // The first transport to claim the name wins, so the array's order decides between overlapping
    // claims.
    for (const Transport* t : kTransports)
        if (t->claims(name)) return *t;
    return kSerialTransport;
}

const Transport& transport_of(const PortSlot& slot) {
    // The acquire pairs with the release store in port_open, so a thread that sees the new kind
    // also sees the slot set up before it. The look-up goes by the current kind, not by opened_as:
    // a converter's channel that fell back to Serial gets the serial transport from here on.
    const int kind = slot.kind.load(std::memory_order_acquire);
    for (const Transport* t : kTransports)
        if (t->kind == kind) return *t;
    return kSerialTransport;
}

PortSlot& port_slot_at(int index) { return table[index]; }

PortSlot* port_slot(PortNumber number) {
    // Port numbers start at 1 and table indices at 0: number 1 is table[0], and number 0 is never
    // a port.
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
    // The format is translated first, so a translation must keep the same conversions in the same
    // order as the arguments. Text beyond 511 bytes is cut off.
    std::vsnprintf(buf, sizeof buf, gettext(format), ap);
    va_end(ap);
    port_diagnostic(buf, 10);
}

int holder_text(long pid, char* text, int size) {
    // The question mark remains when the process has ended or its comm file cannot be read, so the
    // caller still gets a text with the pid.
    char command[64] = "?";
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    if (std::FILE* f = std::fopen(comm.c_str(), "re")) {
        if (std::fgets(command, sizeof command, f)) command[std::strcspn(command, "\n")] = 0;
        std::fclose(f);
    }
    std::snprintf(text, size_t(size), "%s, pid %ld", command, pid);
    return 1;
}

void port_diagnostic_system(const char* format, const char* name, int err) {
    char buf[512];
    std::snprintf(buf, sizeof buf, gettext(format), name, err);
    port_diagnostic((std::string(buf) + " (" + port_system_error_text(err) + ")").c_str(), 10);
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
    // The result passes through 32 unsigned bits, so large values wrap to negative ones:
    // "4294967295" gives -1, and so does "99999999999", which was held at the same limit. "-5"
    // gives -5.
    return std::int32_t(std::uint32_t(negative ? -v : v));
}

void port_system_init() {
    // A repeated call must not clear slots that are already open.
    if (started) return;
    for (int i = 0; i < kPortCount; ++i) {
        table[i].clear();
        table[i].number = std::uint16_t(i + 1);
    }
    log_open();
    started = true;
}

// Takes the lowest free slot and lets the transport chosen by name open it. The number is written
// on success, or set to 0 on a failed open when the transport asks for that; after the other
// errors the caller's variable is unchanged.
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
    if (std::strlen(name) > size_t(kPortNameMax)) {
        port_diagnosticf("[%.40s...] Имя порта длиннее %d знаков", name, kPortNameMax);
        return BadParameters;
    }

    PortSlot& s = table[index];
    // Left over from the slot's previous use. This has to come before the transport's open, which
    // would otherwise have its own USB state wiped.
    s.usb.tx.release();
    // Nobody serves the slot now: the counts of the rings begin again.
    s.usb.tx_queued_total = s.usb.tx_taken_total = 0;
    s.usb.stamp_byte.store(~std::uint64_t(0), std::memory_order_relaxed);
    s.usb.timed_state.store(TimedNone, std::memory_order_relaxed);
    s.usb.errors.store(0, std::memory_order_relaxed);
    s.write_moment_us.store(0, std::memory_order_relaxed);
    s.write_lost_reported = 0;
    std::snprintf(s.name, sizeof s.name, "%s", name);

    const Transport& t = transport_for_name(name);
    if (t.open) {
        const PortError r = t.open(s, name);
        // in_use is still 0 here, so a failed open leaves the slot free and the next port_open can
        // take it again.
        if (r != PortOk) {
            if (t.zero_number_on_failure) *number = 0;
            return r;
        }
    }
    s.opened_as = &t;
    s.transceiver = 0;
    echo_forget(s);
    s.rx.allocate();
    s.in_use = 1;
    // A transport served by another thread starts being served here: what
    // it needs exists before the kind is published.
    s.kind.store(t.kind, std::memory_order_release);
    if (t.opened) t.opened(s);
    *number = PortNumber(index + 1);
    // A reply to another program's exchange may still be on its way: it is
    // let come and thrown away before this program asks anything.
    if (const std::int64_t until = exchange_record_pending(name)) {
        // The moment is absolute, on the clock of mono_us. If it lies 30000 us ahead, the caller
        // is held here for 30 ms; if it has passed, only the purge is done. The purge goes by port
        // number, so it works only now that in_use is set.
        const std::int64_t wait = until - mono_us();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        port_purge(*number);
    }
    return PortOk;
}

// The descriptor lives in the slot so that the record can stay open between exchanges; port_close
// closes it.
void port_exchange_in_flight(PortNumber number, std::int64_t until_us) {
    PortSlot* s = port_slot(number);
    if (!s) return;
    exchange_record_write(s->exchange_record_fd, s->name, until_us);
}

int port_close(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 1;
    const Transport& t = transport_of(*s);
    // The transport closes first, while the rings and the slot's state still exist for it to use.
    // in_use is cleared last, so the slot counts as free only after its resources are gone.
    // Closing a port that is not open also returns 1.
    if (t.close) t.close(*s);
    if (s->exchange_record_fd >= 0) ::close(s->exchange_record_fd);
    s->exchange_record_fd = -1;
    s->rx.release();
    s->usb.tx.release();
    s->in_use = 0;
    return 1;
}

int port_busy_holder(const char* name, char* text, int size) {
    if (!name || !text || size <= 0) return 0;
    text[0] = 0;
    const Transport& t = transport_for_name(name);
    // Transports are told apart by address, as each is a single object. Only TCP servers and
    // serial lines can name a holder; for the others the result is 0 and the text stays empty.
    if (&t == &kTcpServerTransport) return tcp_listener_holder(name, text, size);
    if (&t != &kSerialTransport) return 0;
    return serial_lock_holder(name, text, size);
}
