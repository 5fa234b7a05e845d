#include "bus_scan.h"
#include "commands.h"

#include <cmath>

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
    UTRKDevice::ExchangeTiming windowed;
    windowed.reply_window = scan_reply_window(timing, range.timeout_ms > 0 ? range.timeout_ms : kScanTurnaroundMs);
    int count = 0;
    for (int a = range.from; a <= range.to; ++a) {
        if (hooks.stop && hooks.stop->load()) break;
        if (hooks.asking) hooks.asking(a);
        // The identity request sent to address 0 goes to the default address
        // instead; a scan must ask 0 itself.
        device.default_address = std::uint8_t(a);
        FoundController c{std::uint8_t(a), {}};
        DeviceResult r;
        do r = device.ReadIdentityTimed(c.identity, std::uint8_t(a), windowed);
        while (r == NotFinished);
        if (r == Ok && c.identity[0] == a) {
            ++count;
            if (hooks.found) hooks.found(c);
        }
    }
    device.default_address = saved_default;
    device.address = saved_address;
    return count;
}
