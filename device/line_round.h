// A round of sync over several controllers of one line at once: while one
// waits for its planned moments, the others use the line.
#pragma once

#include "clock_sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// How many controllers' rounds share a line of this timing at once: enough
// to keep it busy, few enough that one controller's reads back to back are
// still close together while all of them look for their change of second.
int shared_rounds(const LineTiming& timing);

// The round of each of `addresses` on the open `port`, up to
// shared_rounds(timing) at a time. `report` is called with each one in the
// order of `addresses`, as soon as it and every one before it are done; a
// round that ended Stopped is the last reported. Each round has its own
// watch for steps of the PC's clock. `own_policy`, when given, fits the
// policy to each controller (what it is expected to drift by the next round,
// how well it must be measured) just before its round begins.
void sync_line(PortNumber port, const std::vector<std::uint8_t>& addresses, const LineTiming& timing,
               const SyncPolicy& policy, const std::atomic<bool>* stop,
               const std::function<void(std::uint8_t address, const SyncReport& report, long long started_us)>& report,
               const std::function<void(std::uint8_t address, SyncPolicy& policy)>& own_policy = nullptr);
