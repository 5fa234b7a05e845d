/*
 * Runs each operator command against the device behind a ClockSession and reports its course
 * through the session's log. Apart from log_device_result, which only logs, each run_ function
 * first checks that the port is ready and returns kNotSent after one line if it is not. Simple
 * commands then share one template, while the clock, EEPROM and offset commands have their own
 * loops or result lines. The device's result goes back to the caller as well as into the log, so a
 * caller need not parse text.
 */
#include "clock_commands.h"
#include "language.h"

#include "pc_clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {
// The constants hold the source text; the lookup through _() happens at each use, so a line
// follows the language in force when it is logged.
constexpr const char kPortClosed[] = N_("COM-порт закрыт");
constexpr const char kError[] = N_("Ошибка..");
constexpr const char kSuccess[] = N_("Успешно..");

// With the port not ready a command says so and sends nothing.
bool port_closed(const ClockSession& s) {
    if (s.port_ready) return false;
    s.log(_(kPortClosed));
    return true;
}


// A failed command's line, then its cause: the same cause gives the same
// text in every command.
void log_failure(const ClockSession& s, DeviceResult r) {
    // A result without a text leaves the general error line alone, since a null cause must not
    // reach the log.
    s.log(_(kError));
    if (const char* cause = device_result_text(r); cause && r != Ok) s.log(cause);
}

// The common course: ready check, announcement, operation, one result line.
template <class Operation>
DeviceResult simple(const ClockSession& s, const char* announcement, const char* success, Operation op) {
    // This check comes before the announcement, so a closed port gives one line and the operation
    // is not called.
    if (port_closed(s)) return kNotSent;
    s.log(announcement);
    DeviceResult r = until_finished(op);
    if (r == Ok)
        s.log(success);
    else
        log_failure(s, r);
    return r;
}

// Text beyond 127 bytes is cut, and in UTF-8 a Cyrillic letter takes two of them. Formats pass
// through translation, so a translated one must keep the same conversions in the same order: the
// arguments are matched to them only at run time.
std::string format(const char* fmt, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}
}  // namespace

void log_device_result(const ClockSession& s, DeviceResult r) {
    if (const char* text = device_result_text(r)) s.log(text);
}

DeviceResult run_sound(const ClockSession& s, bool on) {
    return simple(s, on ? _("Звук вкл..") : _("Звук выкл.."), _(kSuccess), [&] { return s.device.SetSound(on); });
}

DeviceResult run_server_mode(const ClockSession& s, bool on) {
    return simple(s, on ? _("Сервер вкл..") : _("Сервер выкл.."), _(kSuccess), [&] { return s.device.SetServerMode(on); });
}

DeviceResult run_polarity(const ClockSession& s, bool inverse) {
    return simple(s, inverse ? _("Инверсный выход..") : _("Прямой выход.."), _(kSuccess),
                  [&] { return s.device.SetOutputPolarity(inverse); });
}

DeviceResult run_time_zone(const ClockSession& s, std::uint8_t zone_index) {
    return simple(s, _("Задать часовой пояс"), _(kSuccess), [&] { return s.device.SetTimeZone(zone_index); });
}

DeviceResult run_write_channels(const ClockSession& s, std::uint8_t mask) {
    return simple(s, _("Каналы запись"), _("Успешно"), [&] { return s.device.WriteChannels(mask); });
}

DeviceResult run_read_channels(const ClockSession& s, std::uint8_t& mask) {
    return simple(s, _("Каналы чтение"), _("Успешно"), [&] { return s.device.ReadChannels(mask); });
}

DeviceResult run_brightness(const ClockSession& s, std::uint8_t level) {
    if (port_closed(s)) return kNotSent;
    s.log(_("Задать яркость.."));
    // Unlike the commands built on simple, this one logs just the text belonging to the result,
    // with no general success or error line before it.
    DeviceResult r = until_finished([&] { return s.device.SetBrightness(level); });
    log_device_result(s, r);
    return r;
}

// The bytes are printed in hexadecimal, so 0x23 appears as 23 and 0x05 as 5, without a leading
// zero. raw[3] is left out of the line.
std::string read_time_line(const std::uint8_t raw[7]) {
    return format(_("Успешно %x:%x:%x  %x.%x.%x"), raw[0], raw[1], raw[2], raw[4], raw[5], raw[6]);
}

DeviceResult run_read_time(const ClockSession& s) {
    if (port_closed(s)) return kNotSent;
    s.log(_("Время чтение"));
    std::uint8_t raw[7] = {};
    DeviceResult r = until_finished([&] { return s.device.ReadClockRaw(raw); });
    if (r == Ok)
        s.log(read_time_line(raw));
    else
        log_failure(s, r);
    return r;
}

DeviceResult run_write_time(const ClockSession& s, const ClockTime& time) {
    if (port_closed(s)) return kNotSent;
    DeviceResult r;
    // Only NotFinished repeats the call, with a pause of 1 ms so that the loop does not spin. The
    // pause also follows the final result.
    for (;;) {
        r = s.device.WriteClock(time);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r != NotFinished) break;
    }
    if (r == Ok)
        s.log(_("Запись времени успешно!"));
    else
        log_device_result(s, r);
    return r;
}

// The success line needs both the write and the read back: VerifyClockSet runs only after an Ok
// write, and its result replaces the write's. The verification is repeated at most once, and the
// second answer stands.
DeviceResult run_set_clock(const ClockSession& s, const LineTiming& timing, ClockTime* sent) {
    if (port_closed(s)) return kNotSent;
    // A step of the PC's clock while the frame waits for its second makes
    // that second wrong: the frame is built again for the new clock.
    ClockStepWatch steps;
    DeviceResult r;
    for (;;) {
        r = WriteClockAligned(s.device, timing, sent, [&steps] { return steps.stepped(); });
        if (r != NotFinished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An acknowledgement says the frame arrived, not that the clock moved:
    // the clock is read back before the set is called done.
    if (r == Ok) r = VerifyClockSet(s.device, timing);
    // A step of the PC's clock during the read back says nothing of the set.
    if (r == SetNotTaken && steps.stepped()) r = VerifyClockSet(s.device, timing);
    if (r == Ok)
        s.log(_("Запись времени успешно!"));
    else
        log_device_result(s, r);
    return r;
}

// The cast gives %X the unsigned int it expects. Cell 5 holding 10 gives " 5: A", both fields
// padded to two places.
std::string eeprom_line(int cell, std::uint8_t value) { return format("%2d:%2X", cell, unsigned(value)); }

DeviceResult run_read_eeprom(const ClockSession& s, const std::function<void(int, std::uint8_t)>& cell_read) {
    if (port_closed(s)) return kNotSent;
    s.log(_("EEPROM чтение"));
    for (int cell = 0; cell < 32; ++cell) {
        // Stop is looked at between cells, never within an exchange. kNotSent here can therefore
        // follow cells already read, logged and handed to cell_read.
        if (s.stopping()) return kNotSent;
        std::uint8_t value = 0;
        DeviceResult r = until_finished([&] { return s.device.ReadEepromCell(std::uint8_t(cell), value); });
        if (r != Ok) {
            log_failure(s, r);
            return r;
        }
        if (cell_read) cell_read(cell, value);
        s.log(eeprom_line(cell, value));
    }
    return Ok;
}

DeviceResult run_write_offset(const ClockSession& s, std::uint8_t channel_index, std::uint8_t value_index) {
    if (port_closed(s)) return kNotSent;
    s.log(_("Запись смещения"));
    // "All" with a value is spread over channels 1 to 8, one exchange each. "All" with "off" is
    // not spread: it goes to the device as a single call with both indexes 0.
    if (channel_index == 0 && value_index != 0) {
        DeviceResult last = Ok;
        for (std::uint8_t ch = 1; ch <= 8; ++ch) {
            if (s.stopping()) return kNotSent;
            DeviceResult r = until_finished([&] { return s.device.WriteChannelOffset(ch, value_index); });
            if (r != Ok) {
                log_failure(s, r);
                // A failed channel does not end the run. If channels 3 and 6 fail, both failures
                // are logged, 7 and 8 are still written, and the result of 6 is returned.
                last = r;
            }
        }
        return last;
    }
    DeviceResult r = until_finished([&] { return s.device.WriteChannelOffset(channel_index, value_index); });
    if (r == Ok)
        s.log(_(kSuccess));
    else
        log_failure(s, r);
    return r;
}

std::string offset_line(int channel, std::uint8_t offset) {
    // Zero is written without a sign; an offset of 3 reads "+3".
    return offset == 0 ? format(_("Канал %d поправка: 0"), channel)
                       : format(_("Канал %d поправка: +%d"), channel, int(offset));
}

// Reading ends at the first failed channel, and the lines already delivered stay. Offset lines go
// to the offsets sink rather than the log; it is called without a check, so it must hold a
// function.
DeviceResult run_read_offsets(const ClockSession& s, const LineSink& offsets) {
    if (port_closed(s)) return kNotSent;
    s.log(_("Чтение смещения"));
    for (std::uint8_t ch = 1; ch <= 8; ++ch) {
        if (s.stopping()) return kNotSent;
        std::uint8_t reply[2] = {};
        DeviceResult r = until_finished([&] { return s.device.ReadChannelOffset(ch, reply); });
        if (r != Ok) {
            log_failure(s, r);
            return r;
        }
        offsets(offset_line(ch, reply[0]));
    }
    return Ok;
}
