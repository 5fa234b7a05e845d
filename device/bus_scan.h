// Finding the controllers on a line: the identity request to each address
// in turn, with a reply time-out as short as the line allows.
#pragma once

#include "clock_alignment.h"
#include "port_settings.h"
#include "utrk_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct FoundController {
    std::uint8_t address;
    std::uint8_t identity[3];  // address, model, version as the controller tells them
    std::uint32_t speed = 0;   // the line's speed it answered at, in a scan across speeds
};

// How long after its request's last byte a controller may take to start its
// reply, unless told otherwise.
constexpr int kScanTurnaroundMs = 10;

struct ScanRange {
    std::uint8_t from = 0, to = kDefaultAddress - 1;
    int timeout_ms = 0;  // the controller's turnaround allowance; 0: kScanTurnaroundMs
};

// How long each address is waited for, from the hand-over of the request:
// the 4-byte request's time on the line, the turnaround, one byte of the
// reply and what the path adds; then the rest of the reply at the line's pace.
UTRKDevice::ReplyWindow scan_reply_window(const LineTiming& timing, int turnaround_ms = kScanTurnaroundMs);

struct ScanHooks {
    const std::atomic<bool>* stop = nullptr;
    std::function<void(int address)> asking;           // before each request
    std::function<void(const FoundController&)> found;  // each valid reply
};

// Asks every address of the range; returns how many answered. Only a reply
// with a good checksum that names the address asked counts.
int scan_bus(UTRKDevice& device, const LineTiming& timing, const ScanRange& range, const ScanHooks& hooks);

// The speeds a controller can be set to, fastest first.
std::vector<std::uint32_t> controller_speeds();

// The same at each of `speeds` in turn, slowest last, the port set to each
// with the framing of `line` (a controller left at a speed nobody
// remembers hears the others as noise); each one found carries its speed.
// The port is set back to `line` after. Returns how many answered.
int scan_bus_speeds(UTRKDevice& device, const PortSettings& line, std::vector<std::uint32_t> speeds,
                    const ScanRange& range, const ScanHooks& hooks);
