// clockctl's commands with one controller: the window's handlers, and a few
// that the window does not offer, each printing what the window would log.
#include "cli_commands.h"
#include "language.h"

#include <cstdio>
#include <string>

namespace {
// A command that the window does not offer: its announcement, the operation
// repeated while it is not finished, then the result.
template <typename Op>
DeviceResult announced(const ClockSession& s, const char* announcement, Op op) {
    // With the port closed `op` is never called and the announcement is not logged, so the log
    // does not suggest that an exchange began.
    if (!s.port_ready) {
        s.log(_("COM-порт закрыт"));
        return kNotSent;
    }
    s.log(announcement);
    DeviceResult r;
    // `op` runs at least once and is called again for as long as it returns NotFinished, so that
    // value never reaches the caller. The operation must therefore be one that can be repeated
    // with the same arguments.
    do r = op();
    while (r == NotFinished);
    if (r == Ok)
        s.log(_("Успешно.."));
    else
        log_device_result(s, r);
    return r;
}
}  // namespace

DeviceResult set_time_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing) {
    // A time given in the options is written as it stands; without one the clock is set by
    // run_set_clock, the only call here that needs the line timing.
    return o.at ? run_write_time(s, *o.at) : run_set_clock(s, timing);
}

DeviceResult read_time_command(const ClockSession& s, const CliOptions&, const LineTiming&) { return run_read_time(s); }

DeviceResult brightness_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_brightness(s, o.level);
}

DeviceResult sound_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_sound(s, o.switched_on);
}

DeviceResult server_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_server_mode(s, o.switched_on);
}

DeviceResult polarity_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_polarity(s, o.switched_on);
}

DeviceResult time_zone_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_time_zone(s, o.zone);
}

DeviceResult write_channels_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_write_channels(s, o.channel_mask);
}

// Logs the mask in hexadecimal and as channel numbers, bit 0 being channel 1. A mask of 0x85 has
// bits 0, 2 and 7 set and gives "0x85 1,3,8"; an empty mask gives "0x00 -".
DeviceResult read_channels_command(const ClockSession& s, const CliOptions&, const LineTiming&) {
    std::uint8_t mask = 0;
    const DeviceResult r = run_read_channels(s, mask);
    // On failure `mask` means nothing, so no channel line is logged.
    if (r != Ok) return r;
    std::string on;
    for (int ch = 1; ch <= 8; ++ch)
        if (mask & (1 << (ch - 1))) {
            if (!on.empty()) on += ',';
            on += std::to_string(ch);
        }
    // The longest line, with all eight channels on, takes 20 characters and fits easily.
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X %s", mask, on.empty() ? "-" : on.c_str());
    s.log(buf);
    return r;
}

DeviceResult write_offset_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return run_write_offset(s, o.offset_channel, o.offset_value);
}

DeviceResult read_offsets_command(const ClockSession& s, const CliOptions&, const LineTiming&) {
    // The announcement, then each offset as it comes.
    return run_read_offsets(s, s.log);
}

DeviceResult eeprom_command(const ClockSession& s, const CliOptions&, const LineTiming&) {
    return run_read_eeprom(s, nullptr);
}

DeviceResult identity_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    std::uint8_t id[3] = {};
    // The lambda fills the local `id` by reference, which works because `announced` finishes all
    // its calls before it returns.
    const DeviceResult r =
        announced(s, _("Чтение идентификатора.."), [&] { return s.device.ReadIdentity(id, o.identity_address); });
    // By now `announced` has logged the success or the failure; this adds the details as a second
    // line. The first byte is shown twice, in decimal and in hexadecimal, so 0x1F reads "31 (1F)".
    if (r == Ok) {
        char buf[96];
        std::snprintf(buf, sizeof buf, _("Адрес %u (%02X), идентификатор %02X %02X %02X"), id[0], id[0], id[0], id[1],
                      id[2]);
        s.log(buf);
    }
    return r;
}

DeviceResult set_address_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    // The new address comes from its own option field, apart from the address that the session's
    // device already uses.
    return announced(s, _("Смена адреса.."), [&] { return s.device.SetAddress(o.new_address); });
}

DeviceResult set_baud_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return announced(s, _("Смена скорости контроллера.."), [&] { return s.device.SetBaudRate(o.speed_arg); });
}

DeviceResult signed_value_command(const ClockSession& s, const CliOptions& o, const LineTiming&) {
    return announced(s, _("Передача значения.."), [&] { return s.device.SendSignedValue(o.signed_arg); });
}
