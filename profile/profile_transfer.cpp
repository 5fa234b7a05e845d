/*
 * Turns device exchanges into a profile, and a profile back into device commands. The read goes
 * key by key and gives up at the first failure; planned_writes compares its result with the file,
 * and write_profile_key sends one key of that list. Each exchange runs inside until_finished,
 * whose result decides what follows.
 */
#include "profile_transfer.h"

#include "language.h"

#include <cstdio>

namespace {
constexpr std::uint8_t kZoneCell = 6, kBrightnessCell = 7;
constexpr std::uint8_t kMaxOffset = 23;
}  // namespace

ProfileRead read_controller_profile(UTRKDevice& d) {
    ProfileRead out;
    // Drops whatever was read before the failure, so a partial profile is never taken for the
    // controller's settings.
    auto failed = [&](DeviceResult r, const std::string& key) {
        out.result = r;
        out.failed_key = key;
        out.profile = {};
        return out;
    };
    std::uint8_t mask = 0;
    if (const DeviceResult r = until_finished([&] { return d.ReadChannels(mask); }); r != Ok) return failed(r, "channels");
    out.profile.channels = mask;
    for (std::uint8_t ch = 1; ch <= 8; ++ch) {
        std::uint8_t reply[2] = {};
        const std::string key = "offset." + std::to_string(ch);
        if (const DeviceResult r = until_finished([&] { return d.ReadChannelOffset(ch, reply); }); r != Ok)
            return failed(r, key);
        // A reply of 24 or more becomes BadReply under this key, although the exchange itself
        // succeeded.
        if (reply[0] > kMaxOffset) return failed(BadReply, key);
        out.profile.offsets[ch - 1] = reply[0];
    }
    std::uint8_t cell = 0;
    if (const DeviceResult r = until_finished([&] { return d.ReadEepromCell(kZoneCell, cell); }); r != Ok)
        return failed(r, "timezone");
    // Only the low four bits count: a cell holding 0x23 gives 3, which keeps the value within
    // 0..15.
    out.profile.timezone = std::uint8_t(cell & 0x0F);
    if (const DeviceResult r = until_finished([&] { return d.ReadEepromCell(kBrightnessCell, cell); }); r != Ok)
        return failed(r, "brightness");
    out.profile.brightness = std::uint8_t(cell & 0x0F);
    return out;
}

std::vector<ProfileWrite> planned_writes(const ControllerProfile& controller, const ControllerProfile& file) {
    std::vector<ProfileWrite> out;
    for (const ProfileDifference& d : profile_differences(controller, file)) out.push_back({d.key, d.controller, d.file});
    // What the controller holds for these keys is unknown, so they are planned whenever the file
    // has them, with an empty `from`.
    for (const std::string& key : profile_keys())
        if (!profile_key_readable(key))
            if (const auto v = profile_value(file, key)) out.push_back({key, "", *v});
    return out;
}

DeviceResult write_profile_key(UTRKDevice& d, const ControllerProfile& f, const std::string& key) {
    return until_finished([&]() -> DeviceResult {
        if (key == "channels" && f.channels) return d.WriteChannels(*f.channels);
        // "offset.3" has eight characters with the channel digit at index 7, and its value sits at
        // offsets[2]. "offset.9" and "offset.10" both fall through to ParameterError.
        if (key.rfind("offset.", 0) == 0 && key.size() == 8) {
            const int ch = key[7] - '0';
            if (ch >= 1 && ch <= 8 && f.offsets[ch - 1]) return d.WriteChannelOffset(std::uint8_t(ch), *f.offsets[ch - 1]);
        }
        if (key == "timezone" && f.timezone) return d.SetTimeZone(*f.timezone);
        if (key == "brightness" && f.brightness) return d.SetBrightness(*f.brightness);
        if (key == "sound" && f.sound) return d.SetSound(*f.sound);
        if (key == "server" && f.server) return d.SetServerMode(*f.server);
        if (key == "polarity" && f.inverse) return d.SetOutputPolarity(*f.inverse);
        // An unknown key, or one the file has no value for, ends here with nothing sent.
        return ParameterError;
    });
}

std::string read_controller_identity(UTRKDevice& device, std::uint8_t address) {
    std::uint8_t id[3] = {};
    const DeviceResult r = until_finished([&] { return device.ReadIdentity(id, address); });
    // Set whether or not the identity was read, so that the settings read that follows goes to
    // this controller.
    device.address = address;
    if (r != Ok) return _("не прочитан");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X", id[0], id[1], id[2]);
    return buf;
}
