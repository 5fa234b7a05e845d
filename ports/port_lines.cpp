// Line settings, transceiver types and the modem control lines.
#include "port_slot.h"
#include "transceiver.h"
#include "transport.h"

// Settings reach the slot only after the transport accepted them, so a failed call leaves the
// previous ones in place. A transport without set_params gets PortOk and the slot's record stays
// untouched.
PortError port_set_params(PortNumber number, std::uint32_t speed, std::uint8_t data_bits, char parity,
                          std::uint8_t stop_bits) {
    PortSlot* s = port_slot(number);
    if (!s) return PortNotOpen;
    const Transport& t = transport_of(*s);
    if (!t.set_params) return PortOk;
    const PortError r = t.set_params(*s, speed, data_bits, parity, stop_bits);
    if (r != PortOk) return r;
    s->baud = speed;
    s->data_bits = data_bits;
    s->parity = parity;
    s->stop_bits = stop_bits;
    return PortOk;
}

PortError port_set_transceiver(PortNumber number, std::uint8_t type) {
    PortSlot* s = port_slot(number);
    if (!s) return PortNotOpen;
    // Stored before the transport is asked, so the slot keeps the new type whatever
    // set_transceiver returns.
    s->transceiver = type;
    const Transport& t = transport_of(*s);
    return t.set_transceiver ? t.set_transceiver(*s, type) : PortOk;
}

// A result of 1 says only that the transport has a set_lines and was called; 0 covers both a
// closed port and a transport without modem lines.
int port_set_lines(PortNumber number, int mask) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const Transport& t = transport_of(*s);
    if (!t.set_lines) return 0;
    t.set_lines(*s, mask, true);
    return 1;
}

int port_clear_lines(PortNumber number, int mask) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const Transport& t = transport_of(*s);
    if (!t.set_lines) return 0;
    t.set_lines(*s, mask, false);
    return 1;
}


std::uint32_t port_line_speed(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    // The rate the server confirmed wins over the one asked for. Until a confirmation arrives the
    // reader gives 0 and the slot's own baud is returned.
    if (s->kind.load(std::memory_order_acquire) == Rfc2217Client && s->telnet.reader.baud_rate() != 0)
        return s->telnet.reader.baud_rate();
    return s->baud;
}
