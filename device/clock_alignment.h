// Setting the controller's clock to the millisecond, and measuring how far
// it is from the PC's clock.
//
// A controller starts the second it is given when the last byte of the
// request arrives. So the request is sent that much before a whole second of
// the PC's clock that its last byte arrives exactly on it, and carries that
// second.
#pragma once

#include "utrk_device.h"

#include <atomic>
#include <cstdint>

struct LineTiming {
    double byte_ms = 0;     // one byte on the line: start, data, parity and stop bits
    double latency_ms = 0;  // from the hand-over of a write to its first byte on the line
    // A USB converter takes the bytes in blocks of block_bytes, handed over
    // block_gap_ms apart; its UART sends them back to back while it has any.
    int block_bytes = 0;
    double block_gap_ms = 0;
    // How far the moment of a hand-over may be off on this path beyond the
    // spread the port layer measured (the USB frame, the network).
    double allowance_ms = 0;
    // When the last of `bytes` reaches the controller, in ms after the first
    // was handed over.
    double arrival_ms(int bytes) const;
};

// The timing of a port: the line's format for a serial port (speed 0 is
// 4800); for a TCP link, the same line behind the far end; for a USB
// converter, the line behind its blocks of four bytes.
LineTiming line_timing(PortNumber port, std::uint32_t speed, std::uint8_t data_bits, char parity,
                       std::uint8_t stop_bits);

// The PC's wall clock in microseconds since the epoch.
std::int64_t wall_clock_us();

// Writes the PC's local time, aligned as above, after the quiet time of
// WriteClock: the port hands the frame over at its moment (a USB converter's
// service thread included), and a moment missed is never sent late: the set
// goes to the next second instead. `sent` receives the time the frame carried.
DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent = nullptr);

struct ClockOffset {
    DeviceResult result = Ok;
    double offset_ms = 0;       // controller minus PC
    double uncertainty_ms = 0;  // half the bracket, plus how well the reads' moments are known
    int reads = 0;
    bool clock_stands = false;  // valid answers, but the second never changed
    bool stopped = false;       // `stop` was set: the measurement ended early
};

// Reads the clock until its second changes, then narrows the moment of the
// change with `refinements` reads in the seconds after. Changes nothing.
// When `stop` becomes set (a signal handler may set it), it ends before the
// next read, with result NotFinished and `stopped`.
ClockOffset MeasureClockOffset(UTRKDevice& device, const LineTiming& timing, int refinements,
                               const std::atomic<bool>* stop = nullptr);
