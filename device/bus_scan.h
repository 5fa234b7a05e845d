// Finding the controllers on a line: the identity request to each address
// in turn, with a reply time-out as short as the line allows.
#pragma once

#include "clock_alignment.h"
#include "utrk_device.h"

#include <atomic>
#include <cstdint>
#include <functional>

struct FoundController {
    std::uint8_t address;
    std::uint8_t identity[3];  // address, model, version as the controller tells them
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
