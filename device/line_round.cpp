#include "line_round.h"

#include "bus_scan.h"
#include "commands.h"
#include "line_share.h"
#include "pc_clock.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

namespace {
// A clock read on the line: its request and reply, the controller's
// turnaround allowance and what the path adds to a reply.
std::int64_t clock_read_us(const LineTiming& timing) {
    const double ms = timing.arrival_ms(request_length(Op::ReadClock)) + reply_length(Op::ReadClock) * timing.byte_ms +
                      kScanTurnaroundMs + timing.reply_slack_ms;
    return std::int64_t(ms * 1000);
}
}  // namespace

int shared_rounds(const LineTiming& timing) {
    // Read by read in turn, each controller's two reads around its change of
    // second stay within a fifth of a second.
    const int fit = int(200000 / std::max<std::int64_t>(clock_read_us(timing), 1));
    return std::clamp(fit, 1, 8);
}

void sync_line(PortNumber port, const std::vector<std::uint8_t>& addresses, const LineTiming& timing,
               const SyncPolicy& policy, const std::atomic<bool>* stop,
               const std::function<void(std::uint8_t, const SyncReport&, long long)>& report,
               const std::function<double(std::uint8_t)>& lead_ms) {
    struct Done {
        SyncReport report;
        long long started_us = 0;
    };
    std::vector<std::optional<Done>> done(addresses.size());
    std::mutex mutex;
    std::size_t next = 0, reported = 0;
    bool halted = false;
    const bool shared = addresses.size() > 1;
    const int width = shared ? std::min<int>(shared_rounds(timing), int(addresses.size())) : 1;
    LineShare share(clock_read_us(timing), width);

    auto worker = [&] {
        ClockStepWatch steps;
        SyncHooks hooks;
        hooks.stop = stop;
        hooks.clock_stepped = [&steps] { return steps.stepped(); };
        hooks.share = shared ? &share : nullptr;
        RunningTable device(port);
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (halted || next >= addresses.size() || (stop && stop->load())) return;
                i = next++;
            }
            device.address = addresses[i];
            Done d;
            d.started_us = wall_clock_us();
            SyncPolicy own = policy;
            if (lead_ms) own.lead_ms = lead_ms(addresses[i]);
            d.report = sync_controller(device, timing, own, hooks);
            std::lock_guard<std::mutex> lock(mutex);
            done[i] = d;
            // Reported in the order of the addresses.
            while (!halted && reported < done.size() && done[reported]) {
                const Done& r = *done[reported];
                if (r.report.status == SyncStatus::Stopped) {
                    halted = true;
                    break;
                }
                report(addresses[reported], r.report, r.started_us);
                ++reported;
            }
        }
    };
    std::vector<std::thread> others;
    for (int k = 1; k < width; ++k) others.emplace_back(worker);
    worker();
    for (std::thread& t : others) t.join();
}
