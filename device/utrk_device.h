// The clock controller as a device on a port: one request frame, one reply.
#pragma once

#include "clock_time.h"
#include "commands.h"
#include "device_result.h"
#include "port.h"

#include <cstdint>

// When first_byte_us is above 0 (a bus scan, which asks every address
// and cannot wait), a fixed-length reply is waited for from the moment
// the request was handed to the port: its first byte until first_byte_us
// after it (the request's time on the line, the controller's turnaround,
// one byte), the rest at the line's pace. Otherwise the usual allowance.
struct ReplyWindow {
    std::int64_t first_byte_us = 0;
    double byte_ms = 0;  // each further byte
    int slack_ms = 0;    // what the path adds to the rest
};
// How one exchange is timed, when not as usual.
struct ExchangeTiming {
    // Above 0: the request is handed to the port at this CLOCK_MONOTONIC
    // moment (us), and the exchange answers kSentLate when it was missed.
    std::int64_t send_at_us = 0;
    ReplyWindow reply_window;
};

class UTRKDevice {
public:
    explicit UTRKDevice(PortNumber port_number);
    virtual ~UTRKDevice() = default;
    UTRKDevice(const UTRKDevice&) = delete;
    UTRKDevice& operator=(const UTRKDevice&) = delete;

    // The virtual operations, in the order of their slots.
    virtual DeviceResult SetAddress(std::uint8_t new_address);
    virtual DeviceResult SetBaudRate(std::uint32_t speed);
    virtual DeviceResult ReadIdentity(std::uint8_t out[3], std::uint8_t to_address);
    virtual DeviceResult ReadClock(ClockTime& out);
    virtual DeviceResult WriteClock(const ClockTime& time);
    virtual DeviceResult SendSignedValue(std::int32_t value);
    virtual DeviceResult IsBusy();

    DeviceResult SetSound(bool on);
    DeviceResult SetServerMode(bool on);
    DeviceResult SetOutputPolarity(bool inverse);
    DeviceResult WriteChannels(std::uint8_t mask);
    DeviceResult ReadChannels(std::uint8_t& mask);
    DeviceResult ReadEepromCell(std::uint8_t cell, std::uint8_t& value);
    DeviceResult SetBrightness(std::uint8_t level);
    DeviceResult ReadClockRaw(std::uint8_t out[7], const ExchangeTiming& timing = {});
    DeviceResult SetTimeZone(std::uint8_t zone);
    DeviceResult WriteChannelOffset(std::uint8_t channel, std::uint8_t value);
    DeviceResult ReadChannelOffset(std::uint8_t channel, std::uint8_t out[2]);

    using ReplyWindow = ::ReplyWindow;
    using ExchangeTiming = ::ExchangeTiming;


    // Sends the first request_length bytes of frame and reads the reply into
    // it. reply_length 0..253 is a fixed reply, 254 a counted one, 255 one
    // terminated by 0x00 or 0x7F.
    // A fixed or counted reply followed by more bytes is BadReply.
    DeviceResult Transact(int request_length, int reply_length, const ExchangeTiming& timing = {});

    // ReadClock and ReadIdentity with the exchange timed as `timing` says.
    DeviceResult ReadClockTimed(ClockTime& out, const ExchangeTiming& timing);
    DeviceResult ReadIdentityTimed(std::uint8_t out[3], std::uint8_t to_address, const ExchangeTiming& timing);

    // Fills bytes 0..11 of frame with the clock request for `time`.
    void BuildClockFrame(const ClockTime& time);

    std::uint32_t identity_info = 0;
    std::uint8_t frame[316] = {};
    std::uint8_t default_address = kDefaultAddress;
    std::uint8_t address = 0;
    PortNumber port;
    std::uint8_t frame_state = 0;

    // The quiet time before a clock write.
    int write_clock_quiet_ms = 500;
    // Reads and drops what comes until the CLOCK_MONOTONIC moment `until_us`,
    // and after it until the line has been quiet for `quiet_ms`: a lost
    // reply that comes late is not read as the next exchange's.
    void LetLineSettle(std::int64_t until_us, int quiet_ms);

protected:
    DeviceResult TransactOnce(int n, int r, bool terminated, const ExchangeTiming& timing);
    // The fixed-length reply of r bytes, read in `window`.
    DeviceResult ReadInWindow(int r, const ReplyWindow& window);
    // True when no byte beyond the reply is there yet.
    bool nothing_more_came();
    // Puts header, address, code and header checksum into frame.
    void BeginFrame(std::uint8_t code, std::uint8_t to_address);
    // The two-state pattern: build (once), exchange, finish.
    template <class Build>
    DeviceResult Exchange(Op op, Build build, const ExchangeTiming& timing = {});
    // The same for an exchange whose reply is one status byte.
    template <class Build>
    DeviceResult StatusExchange(Op op, Build build);
};

// Repeats an operation while it answers NotFinished (the two-state pattern's
// first call), and gives its final result.
template <class Operation>
DeviceResult until_finished(Operation op) {
    DeviceResult r;
    do r = op();
    while (r == NotFinished);
    return r;
}

// The device the programs create: a UTRKDevice under the name the window
// and clockctl know it by.
class RunningTable : public UTRKDevice {
public:
    explicit RunningTable(PortNumber port_number) : UTRKDevice(port_number) {}
};
