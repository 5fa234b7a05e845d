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
               const std::function<void(std::uint8_t, SyncPolicy&)>& own_policy) {
    struct Done {
        SyncReport report;
        long long started_us = 0;
    };
    std::vector<std::optional<Done>> done(addresses.size());
    std::mutex mutex;
    std::size_t reported = 0;
    bool halted = false;
    const bool shared = addresses.size() > 1;

    // A roll call first, one read each: a controller that does not answer
    // is asked again only while the others wait for moments of their own
    // (or once they are done), so that its retries, each holding the line
    // for its full allowance, never come between another's reads.
    std::vector<std::size_t> answering, silent;
    {
        RunningTable device(port);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (shared && !(stop && stop->load())) {
                device.address = addresses[i];
                if (reply_lost(AskClockOnce(device, timing))) {
                    silent.push_back(i);
                    continue;
                }
            }
            answering.push_back(i);
        }
    }

    // The rounds of `queue`, taken in its order by whoever is free; each is
    // reported in the order of the addresses.
    auto run = [&](const std::vector<std::size_t>& queue, std::size_t& next, LineShare* share, bool silent_ones) {
        ClockStepWatch steps;
        SyncHooks hooks;
        hooks.stop = stop;
        hooks.clock_stepped = [&steps] { return steps.stepped(); };
        hooks.share = share;
        hooks.lost_at_roll_call = silent_ones ? 1 : 0;
        hooks.asks_again_when_idle = silent_ones;
        RunningTable device(port);
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (halted || next >= queue.size() || (stop && stop->load())) return;
                i = queue[next++];
            }
            device.address = addresses[i];
            Done d;
            d.started_us = wall_clock_us();
            SyncPolicy own = policy;
            if (own_policy) own_policy(addresses[i], own);
            d.report = sync_controller(device, timing, own, hooks);
            std::lock_guard<std::mutex> lock(mutex);
            done[i] = d;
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

    // The controllers that answered share the line, up to its width at once.
    const int width = answering.size() > 1 ? std::min<int>(shared_rounds(timing), int(answering.size())) : 1;
    LineShare share(clock_read_us(timing), width);
    std::size_t next = 0;
    LineShare* sharing = answering.size() > 1 ? &share : nullptr;
    if (sharing) share.join(width);
    auto run_answering = [&] {
        run(answering, next, sharing, false);
        if (sharing) sharing->leave();
    };
    // The silent ones, one after the other, asked again as their retries
    // allow and given up: beside the others on a shared line, in the line's
    // idle stretches; else after them, with the line to themselves. One
    // thread only: the line's idle turns are taken by nobody else, and one
    // of them that answers after all (then waiting for booked moments like
    // the rest, without having joined) is never counted for another's idle turn.
    std::size_t next_silent = 0;
    std::vector<std::thread> others;
    if (sharing && !silent.empty()) others.emplace_back([&] { run(silent, next_silent, sharing, true); });
    for (int k = 1; k < width; ++k) others.emplace_back(run_answering);
    run_answering();
    for (std::thread& t : others) t.join();
    if (!sharing) run(silent, next_silent, nullptr, true);
}
