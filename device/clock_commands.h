// What each command of the operator does with the device: the announcement,
// the operation repeated while it is not finished, and the result lines. The
// window and clockctl both run the commands through here, so that they say
// the same lines.
#pragma once

#include "clock_alignment.h"
#include "utrk_device.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

using LineSink = std::function<void(const std::string&)>;

// The result a command reports when the port is not ready and nothing was sent.
constexpr DeviceResult kNotSent = -32768;

struct ClockSession {
    UTRKDevice& device;
    bool port_ready;
    LineSink log;  // the log box
    // When set, commands of several exchanges end after the current one.
    const std::atomic<bool>* stop = nullptr;
    bool stopping() const { return stop && stop->load(); }
};

// Adds the text of a result (nothing for values without a text).
void log_device_result(const ClockSession& s, DeviceResult r);

DeviceResult run_sound(const ClockSession& s, bool on);
DeviceResult run_server_mode(const ClockSession& s, bool on);
DeviceResult run_polarity(const ClockSession& s, bool inverse);
DeviceResult run_time_zone(const ClockSession& s, std::uint8_t zone_index);
DeviceResult run_write_channels(const ClockSession& s, std::uint8_t mask);
// On Ok, mask holds what the controller reported.
DeviceResult run_read_channels(const ClockSession& s, std::uint8_t& mask);
DeviceResult run_brightness(const ClockSession& s, std::uint8_t level);
DeviceResult run_read_time(const ClockSession& s);
// Writes the given time as it stands (the quiet time, then the frame).
DeviceResult run_write_time(const ClockSession& s, const ClockTime& time);
// Writes the PC's local time so that the controller's second starts on the
// PC's (the large button, "Время и дата", clockctl set-time).
// `sent`, when given, receives the time the controller was given.
DeviceResult run_set_clock(const ClockSession& s, const LineTiming& timing, ClockTime* sent = nullptr);
// cell_read is called for every cell read successfully, before its line.
DeviceResult run_read_eeprom(const ClockSession& s,
                             const std::function<void(int cell, std::uint8_t value)>& cell_read);
// channel_index 0 is "all"; value_index 0 is "off".
DeviceResult run_write_offset(const ClockSession& s, std::uint8_t channel_index, std::uint8_t value_index);
// offsets receives the lines of the offsets box.
DeviceResult run_read_offsets(const ClockSession& s, const LineSink& offsets);

// "%2d:%2X" and the other line formats, for tests and callers.
std::string eeprom_line(int cell, std::uint8_t value);
std::string read_time_line(const std::uint8_t raw[7]);
std::string offset_line(int channel, std::uint8_t offset);
