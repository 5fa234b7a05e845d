#include "bus_scan.h"

#include <cmath>

int scan_reply_timeout_ms(const LineTiming& timing) {
    constexpr int kMarginMs = 30;
    return int(std::ceil(timing.arrival_ms(4 + 4) + timing.latency_ms)) + kMarginMs;
}

int scan_bus(UTRKDevice& device, const LineTiming& timing, const ScanRange& range, const ScanHooks& hooks) {
    const int saved_timeout = device.reply_timeout_ms;
    const std::uint8_t saved_default = device.default_address;
    const std::uint8_t saved_address = device.address;  // an identity reply moves it
    device.reply_timeout_ms = range.timeout_ms > 0 ? range.timeout_ms : scan_reply_timeout_ms(timing);
    int count = 0;
    for (int a = range.from; a <= range.to; ++a) {
        if (hooks.stop && hooks.stop->load()) break;
        if (hooks.asking) hooks.asking(a);
        // The identity request sent to address 0 goes to the default address
        // instead; a scan must ask 0 itself.
        device.default_address = std::uint8_t(a);
        FoundController c{std::uint8_t(a), {}};
        DeviceResult r;
        do r = device.ReadIdentity(c.identity, std::uint8_t(a));
        while (r == NotFinished);
        if (r == Ok && c.identity[0] == a) {
            ++count;
            if (hooks.found) hooks.found(c);
        }
    }
    device.reply_timeout_ms = saved_timeout;
    device.default_address = saved_default;
    device.address = saved_address;
    return count;
}
