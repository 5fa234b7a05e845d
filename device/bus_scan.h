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

struct ScanRange {
    std::uint8_t from = 0, to = kDefaultAddress - 1;
    int timeout_ms = 0;  // 0: what the line needs (scan_reply_timeout_ms)
};

// The 4-byte identity reply's time on the line after the 4-byte request,
// plus what the path adds, plus a margin for the controller and the PC.
int scan_reply_timeout_ms(const LineTiming& timing);

struct ScanHooks {
    const std::atomic<bool>* stop = nullptr;
    std::function<void(int address)> asking;           // before each request
    std::function<void(const FoundController&)> found;  // each valid reply
};

// Asks every address of the range; returns how many answered. Only a reply
// with a good checksum that names the address asked counts.
int scan_bus(UTRKDevice& device, const LineTiming& timing, const ScanRange& range, const ScanHooks& hooks);
