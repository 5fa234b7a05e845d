// The transceiver types 0 to 8 of a two-wire RS-485 line: how each switches
// between transmitting and receiving. One table for the whole port layer.
#pragma once

#include "port.h"

#include <cstdint>

struct TransceiverType {
    int line;            // the modem line that switches it (kLineDtr, kLineRts), 0: none
    bool transmit_high;  // the line is raised for transmitting, dropped for receiving
    bool echoes;         // the line gives back what was sent while switched
    bool flow_control;   // a modem: hardware flow control, RTS held up
    bool kernel_rs485 = false;  // the UART driver switches (TIOCSRS485), RTS up for sending
};

constexpr int kTransceiverTypeCount = 9;
constexpr TransceiverType kTransceivers[kTransceiverTypeCount] = {
    {0, false, false, false},         // 0: the converter switches by itself
    {kLineDtr, true, true, false},    // 1: transmit on DTR high
    {kLineDtr, false, true, false},   // 2: transmit on DTR low
    {kLineRts, true, true, false},    // 3: transmit on RTS high
    {kLineRts, false, true, false},   // 4: transmit on RTS low
    {0, false, false, true},          // 5: a modem with hardware flow control
    {kLineDtr, true, false, false},   // 6: DTR high, no echo
    {kLineDtr, false, false, false},  // 7: DTR low, no echo
    {0, false, false, false, true},   // 8: the kernel's RS-485 mode
};

// The type's entry, or nullptr for a number outside the table.
constexpr const TransceiverType* transceiver_type(std::uint8_t type) {
    return type < kTransceiverTypeCount ? &kTransceivers[type] : nullptr;
}
