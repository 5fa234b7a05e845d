#include "bus_scan.h"
#include "commands.h"
#include "moment_wait.h"

#include <algorithm>
#include <cmath>
#include <vector>

UTRKDevice::ReplyWindow scan_reply_window(const LineTiming& timing, int turnaround_ms) {
    const double path_ms = timing.reply_slack_ms + timing.allowance_ms;
    UTRKDevice::ReplyWindow w;
    const double first_ms = timing.arrival_ms(request_length(Op::ReadIdentity)) + turnaround_ms + timing.byte_ms + path_ms;
    w.first_byte_us = std::int64_t(std::ceil(first_ms * 1000));
    w.byte_ms = timing.byte_ms;
    w.slack_ms = int(std::ceil(path_ms));
    return w;
}

int scan_bus(UTRKDevice& device, const LineTiming& timing, const ScanRange& range, const ScanHooks& hooks) {
    const std::uint8_t saved_default = device.default_address;
    const std::uint8_t saved_address = device.address;  // an identity reply moves it
    const int turnaround_ms = range.timeout_ms > 0 ? range.timeout_ms : kScanTurnaroundMs;
    int count = 0;
    // One ask; true when the address answered.
    auto ask = [&](int a, const UTRKDevice::ExchangeTiming& windowed, DeviceResult& r, std::uint8_t& named) {
        if (hooks.asking) hooks.asking(a);
        // The identity request sent to address 0 goes to the default address
        // instead; a scan must ask 0 itself.
        device.default_address = std::uint8_t(a);
        FoundController c{std::uint8_t(a), {}};
        do r = device.ReadIdentityTimed(c.identity, std::uint8_t(a), windowed);
        while (r == NotFinished);
        named = c.identity[0];
        if (r != Ok || c.identity[0] != a) return false;
        ++count;
        if (hooks.found) hooks.found(c);
        return true;
    };
    // A controller that starts its reply just after its window (a PC or a
    // path slower than usual just now) is not missed: bytes that come after
    // an address's window, or a reply in the next window that names it, get
    // it (and the address whose window they fell into) asked again at the
    // end, waited for twice as long.
    UTRKDevice::ExchangeTiming windowed;
    windowed.reply_window = scan_reply_window(timing, turnaround_ms);
    std::vector<int> again;
    int silent = -1;  // the address asked last, when it did not answer
    auto ask_again = [&again](int a) {
        if (a >= 0 && (again.empty() || again.back() != a)) again.push_back(a);
    };
    for (int a = range.from; a <= range.to; ++a) {
        if (hooks.stop && hooks.stop->load()) break;
        if (silent >= 0 && port_avail(device.port) > 0) ask_again(silent);
        DeviceResult r = Ok;
        std::uint8_t named = 0;
        if (ask(a, windowed, r, named)) {
            silent = -1;
            continue;
        }
        if (silent >= 0 && r != ReplyTimeout) {
            // Something came in this window after the one before stayed
            // silent: a late reply of that one, perhaps over this one's.
            if (r != Ok || named == silent) ask_again(silent);
            ask_again(a);
        }
        silent = r == ReplyTimeout ? a : -1;
    }
    // No next window follows the last address: its late reply is waited for
    // a turnaround more.
    std::uint8_t late = 0;
    if (silent >= 0 && port_read(device.port, &late, 1, turnaround_ms)) ask_again(silent);
    UTRKDevice::ExchangeTiming patient;
    patient.reply_window = scan_reply_window(timing, 2 * turnaround_ms);
    for (int a : again) {
        if (hooks.stop && hooks.stop->load()) break;
        // Late replies still on their way are let pass first.
        device.LetLineSettle(mono_us(), 2 * turnaround_ms + int(std::ceil(timing.reply_slack_ms)));
        DeviceResult r = Ok;
        std::uint8_t named = 0;
        ask(a, patient, r, named);
    }
    device.default_address = saved_default;
    device.address = saved_address;
    return count;
}

std::vector<std::uint32_t> controller_speeds() {
    std::vector<std::uint32_t> speeds;
    for (const SpeedCode& s : kSpeedCodes) speeds.push_back(s.baud);
    std::sort(speeds.rbegin(), speeds.rend());
    return speeds;
}

int scan_bus_speeds(UTRKDevice& device, const PortSettings& line, std::vector<std::uint32_t> speeds,
                    const ScanRange& range, const ScanHooks& hooks) {
    // Slowest last: at a slow speed each silent address costs the most.
    std::sort(speeds.rbegin(), speeds.rend());
    speeds.erase(std::unique(speeds.begin(), speeds.end()), speeds.end());
    int count = 0;
    for (std::uint32_t speed : speeds) {
        if (hooks.stop && hooks.stop->load()) break;
        if (port_set_params(device.port, speed, line.data_bits, line.parity, line.stop_bits) != PortOk) continue;
        const LineTiming timing = line_timing(device.port, speed, line.data_bits, line.parity, line.stop_bits);
        ScanHooks at_speed = hooks;
        if (hooks.found)
            at_speed.found = [&hooks, speed](const FoundController& c) {
                FoundController with_speed = c;
                with_speed.speed = speed;
                hooks.found(with_speed);
            };
        count += scan_bus(device, timing, range, at_speed);
    }
    port_set_params(device.port, line.speed, line.data_bits, line.parity, line.stop_bits);
    return count;
}
