// Reading a controller's settings into a profile, and writing a profile's
// settings to it one key at a time.
#pragma once

#include "controller_profile.h"
#include "utrk_device.h"

#include <string>
#include <vector>

struct ProfileRead {
    DeviceResult result = Ok;
    std::string failed_key;  // the key whose read failed or gave a value the file cannot hold
    ControllerProfile profile;
};

// Reads channels, the eight offsets, the zone and the brightness. Changes nothing.
ProfileRead read_controller_profile(UTRKDevice& device);

struct ProfileWrite {
    std::string key;
    std::string from;  // the controller's value; empty for a key it cannot report
    std::string to;
};
// What an apply writes, in order: the readable keys whose value differs,
// then the write-only keys the file has.
std::vector<ProfileWrite> planned_writes(const ControllerProfile& controller, const ControllerProfile& file);

// Writes the file's value of one key.
DeviceResult write_profile_key(UTRKDevice& device, const ControllerProfile& file, const std::string& key);

// The controller's identity bytes ("11 01 14"), or "не прочитан" in the
// reader's language when it does not say. Leaves the device at `address`.
std::string read_controller_identity(UTRKDevice& device, std::uint8_t address);
