// Across programs: an exchange on a line whose reply may still come. The
// replies carry no request id, so a program killed mid-exchange leaves a
// reply on its way that the next program on the line would take for its
// own; the next holder waits it out instead. The record is a small file per
// line in a folder every user may write (/run/lock), read at each open.
#pragma once

#include <cstdint>
#include <string>

// The file that records exchanges on the line `port_name`, or "" where no
// folder takes it.
std::string exchange_record_path(const std::string& port_name);

// The longest a recorded exchange is waited out: the longest reply allowance
// of the command set, whatever the record says (it may come from another
// boot, or from another user).
constexpr std::int64_t kLongestExchangeWaitUs = 800000;

// Records that a reply may come until `until_us` (CLOCK_MONOTONIC; 0: none
// in flight). `fd` holds the record open between calls (-1 at first).
void exchange_record_write(int& fd, const std::string& port_name, std::int64_t until_us);

// When a reply recorded for the line may still come (CLOCK_MONOTONIC), at
// most kLongestExchangeWaitUs from now; 0 when none.
std::int64_t exchange_record_pending(const std::string& port_name);

// Where the records are kept; tests point it at a folder of their own.
void exchange_record_set_folder(const std::string& folder);
