// The result of every device operation, and its log texts.
#pragma once

#include <cstdint>

using DeviceResult = std::int16_t;
enum : DeviceResult {
    Ok = 1,
    NotFinished = 0,
    BadReply = -1,
    NotCommand = -2,
    ControllerError = -3,
    ChecksumError = -4,
    PrintError = -5,
    ReplyTimeout = -6,
    TransmitError = -7,
    ParameterError = -8,
    DiskWriteError = -9,
    DeviceFault = -10,
    BadParameter = -11,
    PcClockStepped = -12,  // the PC's clock was stepped again and again: nothing trustworthy was done
    SetNotTaken = -13,     // the controller acknowledged a clock write but its clock kept its old time
    ClockReadsDisagree = -14,  // the controller's clock reads cannot all be true of one running clock
};

// A timed request whose moment had passed before the port could keep it:
// nothing was sent. Never leaves the timing code (it sends again, later).
constexpr DeviceResult kSentLate = -32767;

// The log text of a result (UTF-8), or nullptr for values without one.
const char* device_result_text(DeviceResult r);
// The text of a failure: the result's own, or "Ошибка.." for one without.
const char* device_failure_text(DeviceResult r);

// 0x00 Ok, 0xFF ControllerError, 0xFE BadParameter, anything else BadReply.
DeviceResult result_of_reply_code(std::uint8_t status);
