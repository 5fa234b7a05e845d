// Line settings, transceiver types and the modem control lines.
#include "port_slot.h"
#include "serial_port.h"
#include "usb_port.h"

PortError port_set_params(PortNumber number, std::uint32_t speed, std::uint8_t data_bits, char parity,
                          std::uint8_t stop_bits) {
    PortSlot* s = port_slot(number);
    if (!s) return PortNotOpen;
    switch (s->kind.load(std::memory_order_acquire)) {
        case Stub:
        case TcpServer:
        case TcpClient:
            return PortOk;
        case UsbConverter: {
            if (speed == 0) speed = 4800;
            PortError r = usb_port_set_params(*s, speed, data_bits, parity, stop_bits);
            if (r != PortOk) return r;
            break;
        }
        default: {
            PortError r = serial_set_params(*s, speed, data_bits, parity, stop_bits);
            if (r != PortOk) return r;
            break;
        }
    }
    s->baud = speed;
    s->data_bits = data_bits;
    s->parity = parity;
    s->stop_bits = stop_bits;
    return PortOk;
}

void port_set_transceiver(PortNumber number, std::uint8_t type) {
    PortSlot* s = port_slot(number);
    if (!s) return;
    s->transceiver = type;
    const int kind = s->kind.load(std::memory_order_acquire);
    if (kind == Stub || kind == TcpServer || kind == TcpClient) return;
    if (kind == Serial && type == 5) {
        serial_flow_control_on(*s);
        port_set_lines(number, kLineRts);
        return;
    }
    transceiver_receive(number, type);
}

int port_set_lines(PortNumber number, int mask) {
    PortSlot* s = port_slot(number);
    if (!s || s->kind.load(std::memory_order_acquire) != Serial) return 0;
    serial_modem_lines(*s, mask, true);
    return 1;
}

int port_clear_lines(PortNumber number, int mask) {
    PortSlot* s = port_slot(number);
    if (!s || s->kind.load(std::memory_order_acquire) != Serial) return 0;
    serial_modem_lines(*s, mask, false);
    return 1;
}

namespace {
// The direction moves of the transceiver types: which line, and whether it is
// raised for transmitting (and dropped for receiving) or the other way round.
struct TransceiverMove {
    int line;           // 0: none
    bool transmit_high;
};
constexpr TransceiverMove kTransceiverMoves[8] = {
    {0, false},         // 0: the converter switches by itself
    {kLineDtr, true},   // 1
    {kLineDtr, false},  // 2
    {kLineRts, true},   // 3
    {kLineRts, false},  // 4
    {0, false},         // 5: modem with hardware flow control
    {kLineDtr, true},   // 6
    {kLineDtr, false},  // 7
};

void move_lines(PortNumber number, std::uint8_t type, bool transmit) {
    if (number == 0 || type > 7) return;
    const TransceiverMove& m = kTransceiverMoves[type];
    if (!m.line) return;
    if (m.transmit_high == transmit)
        port_set_lines(number, m.line);
    else
        port_clear_lines(number, m.line);
}
}  // namespace

void transceiver_transmit(PortNumber number, std::uint8_t type) { move_lines(number, type, true); }
void transceiver_receive(PortNumber number, std::uint8_t type) { move_lines(number, type, false); }
