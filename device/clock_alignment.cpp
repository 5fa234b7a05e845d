#include "clock_alignment.h"

#include "moment_wait.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ctime>
#include <cerrno>
#include <thread>

namespace {
constexpr int kRequestBytes = request_length(Op::ReadClock);
constexpr int kFrameBytes = request_length(Op::WriteClock);
// Tries at the next seconds when the port could not keep the moment.
constexpr int kLateRetries = 5;
// The reads back to back, lost replies among them, find the change of the
// controller's second within this or fail.
constexpr std::int64_t kEdgeSearchLimitUs = 5000000;

// The wall clock minus the monotonic one, read back to back.
std::int64_t wall_minus_mono_us() {
    const std::int64_t m0 = mono_us();
    const std::int64_t w = wall_clock_us();
    const std::int64_t m1 = mono_us();
    return w - (m0 + m1) / 2;
}


// Room before a planned hand-over for the port to keep its moment: a
// converter's service thread must see the request before its cycle comes
// round to it.
std::int64_t handover_room_us(const LineTiming& timing) { return timing.block_bytes > 0 ? 40000 : 3000; }
// How long before a planned hand-over the line must be free on a shared
// line: a converter is handed the request that far ahead; a port of the PC
// needs only the moment it takes to hand the bytes over.
std::int64_t handover_guard_us(const LineTiming& timing) { return timing.block_bytes > 0 ? 40000 : 300; }

// How long the line must have been quiet before a shared line's next
// exchange after a lost reply: two bytes and the path's slack.
int settle_quiet_ms(const LineTiming& timing) { return int(std::ceil(2 * timing.byte_ms + timing.reply_slack_ms)) + 1; }

// How long a clock read whose reply is lost holds the line: its request, the
// controller's full allowance for the reply, and the quiet after it.
std::int64_t lost_read_hold_us(const LineTiming& timing) {
    return std::int64_t((timing.arrival_ms(kRequestBytes) + reply_allowance_ms(Op::ReadClock) +
                         settle_quiet_ms(timing) + timing.reply_slack_ms) * 1000) + 2000;
}

// How many seconds ahead a shared line is searched for a free moment.
constexpr int kShareSecondsAhead = 30;

// Controllers in step change their second together, most often at the PC's
// own change of second. Searching for it together, they take turns read by
// read, and each one's change is bracketed between two of its reads a whole
// turn apart; the brackets of all of them side by side span nearly two turns
// around the common change, and fit within the threshold only when the change
// falls midway between two reads. So the read about to begin the last turn
// before the PC's change of second waits for the moment that puts that change
// midway: the CLOCK_MONOTONIC moment to hand it over, or 0 to send it now.
std::int64_t search_handover(const LineShare& share, const LineTiming& timing, std::int64_t wall_minus_mono) {
    const std::int64_t pace = share.pace_us();
    if (share.sharers() < 2 || pace <= 0) return 0;
    const std::int64_t now = mono_us();
    const std::int64_t sampled = now + wall_minus_mono + std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
    const std::int64_t to_change = 1000000 - ((sampled % 1000000) + 1000000) % 1000000;
    const std::int64_t turn_begins = share.sharers() * pace + pace / 2;
    if (to_change <= turn_begins || to_change > turn_begins + pace) return 0;
    // Held that long, the read must still end before another's booked moment.
    const std::int64_t at = now + (to_change - turn_begins);
    return share.free_between(now, at + share.exchange_us()) ? at : 0;
}

// One clock read; `sampled_us` is when the request's last byte reached the
// controller and `known_us` how well that moment is known. A planned read
// (start_us, wall clock) is handed over at that moment by the port; the moment
// every read's request really went out comes back from the port layer. On a
// shared line the read takes its turn: at `booked` (CLOCK_MONOTONIC), the
// moment booked for it, or as soon as the line is free (`search`: one of the
// reads back to back that look for a change of second); `when_idle`: a
// controller asked again after lost replies, which waits until nobody else
// needs the line for its whole allowance.
DeviceResult read_at(UTRKDevice& d, const LineTiming& timing, std::int64_t start_us, std::int64_t& seconds,
                     std::int64_t& sampled_us, std::int64_t& known_us, const MeasureHooks& hooks,
                     std::int64_t booked, bool short_wait, bool search = false, bool when_idle = false) {
    LineShare* share = hooks.share;
    if (hooks.stop && hooks.stop->load()) {
        if (share && booked) share->cancel(booked);
        return NotFinished;
    }
    std::optional<LineShare::Turn> turn;
    if (share && !booked && when_idle) {
        turn.emplace(share->take_idle(lost_read_hold_us(timing)));
        search = false;
    } else if (share) {
        turn.emplace(booked ? share->take_booked(booked) : share->take_now(share->exchange_us()));
    }
    // The turn may have been long in coming (an idle line, a booked moment).
    if (share && hooks.stop && hooks.stop->load()) return NotFinished;
    const std::int64_t offset = wall_minus_mono_us();
    ClockTime c{};
    DeviceResult r = Ok;
    const std::int64_t before = mono_us();
    std::int64_t send_at = share && booked ? booked : start_us > 0 ? start_us - offset : 0;
    bool held_for_change = false;
    if (share && search && send_at == 0) {
        send_at = search_handover(*share, timing, offset);
        held_for_change = send_at != 0;
    }
    // On a shared line a lost reply is not waited for as long as alone: the
    // others' reads wait behind it. Once whole reads have been seen, the
    // reply's first byte is given twice the longest of them; the rest, once
    // it has begun, twice its time on the line and more. A read asked again
    // after a lost reply waits the full time: a controller (or a PC) that
    // is slow just now is not taken for a silent one.
    UTRKDevice::ExchangeTiming exchange;
    if (share && short_wait && share->seen_any()) {
        const double rest_ms = reply_length(Op::ReadClock) * timing.byte_ms;
        exchange.reply_window = {2 * share->exchange_us(), timing.byte_ms,
                                 int(std::ceil(rest_ms + timing.reply_slack_ms)) + 20};
    }
    if (send_at > before + (held_for_change ? 0 : 1000)) {
        exchange.send_at_us = send_at;
        r = d.ReadClockTimed(c, exchange);
        exchange.send_at_us = 0;
        // An unplanned read still narrows; on a shared line the caller plans
        // it again instead.
        if (r == kSentLate && !(share && booked)) r = d.ReadClockTimed(c, exchange);
    } else {
        r = d.ReadClockTimed(c, exchange);
    }
    std::int64_t moment = 0;
    std::int32_t spread = 0;
    if (port_last_write_moment(d.port, &moment, &spread) && moment >= before) {
        sampled_us = moment + spread / 2 + offset + std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
        known_us = spread / 2;
        if (share && r == Ok) share->saw_exchange(mono_us() - moment);
        if (share) share->saw_handover(moment, send_at > before || when_idle);
    } else {
        sampled_us = before + offset + std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
        known_us = mono_us() - before;  // somewhere in the exchange
    }
    // On a shared line the next exchange may be another controller's, and a
    // reply carries no address: a reply lost to the short wait (or bytes out
    // of step) may still come, and is let pass while this read holds the
    // line, until a controller's full allowance for it has run out.
    if (share && reply_lost(r)) {
        const std::int64_t sent = moment >= before ? moment : before;
        d.LetLineSettle(sent + std::int64_t(reply_allowance_ms(Op::ReadClock)) * 1000, settle_quiet_ms(timing));
    }
    if (r == Ok) seconds = seconds_of_fields(c);
    return r;
}
}  // namespace

namespace {
std::int64_t realtime_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
std::atomic<WallClockSource> wall_clock_source{realtime_us};
}  // namespace

std::int64_t wall_clock_us() { return wall_clock_source.load()(); }

WallClockSource set_wall_clock_source(WallClockSource source) {
    return wall_clock_source.exchange(source ? source : realtime_us);
}

std::int64_t local_wall_us(std::int64_t moment_us) {
    const std::int64_t seconds = moment_us >= 0 ? moment_us / 1000000 : -((-moment_us + 999999) / 1000000);
    const time_t when = time_t(seconds);
    struct tm t {};
    localtime_r(&when, &t);
    return moment_us + std::int64_t(t.tm_gmtoff) * 1000000;
}

std::int64_t seconds_of_fields(const ClockTime& c) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    return std::int64_t(timegm(&t));
}

bool reply_lost(DeviceResult r) { return r == ReplyTimeout || r == ChecksumError || r == BadReply; }

double LineTiming::arrival_ms(int bytes) const {
    if (block_bytes <= 0) return latency_ms + bytes * byte_ms;
    // The line is free again at `line`; block k arrives at k gaps.
    double line = 0;
    for (int k = 0; bytes > 0; ++k) {
        const int n = bytes < block_bytes ? bytes : block_bytes;
        line = (line > k * block_gap_ms ? line : k * block_gap_ms) + n * byte_ms;
        bytes -= n;
    }
    return latency_ms + line;
}

LineTiming line_timing(PortNumber port, std::uint32_t speed, std::uint8_t data_bits, char parity,
                       std::uint8_t stop_bits) {
    if (speed == 0) speed = 4800;
    const int parity_bits = (parity == 'N' || parity == 0) ? 0 : 1;
    const int bits = 1 + (data_bits ? data_bits : 8) + parity_bits + (stop_bits == 2 ? 2 : 1);
    LineTiming t;
    t.byte_ms = bits * 1000.0 / speed;
    switch (port_kind(port)) {
        case UsbConverter:
            // The service thread hands the bytes over in requests of four, 2 ms
            // apart; a request reaches the converter within a USB frame (1 ms).
            t.block_bytes = kUsbBlockBytes;
            t.block_gap_ms = kUsbBlockGapUs / 1000.0;
            t.allowance_ms = 1.0;
            t.reply_slack_ms = 3 + 3 * t.block_gap_ms;
            break;
        case TcpClient:
        case Rfc2217Client:
        case TcpServer:
            // The far end passes the bytes on to its line: a local network
            // and a serial server add a fraction of a millisecond.
            t.allowance_ms = 0.5;
            t.reply_slack_ms = 5;
            break;
        default:
            // The UART starts a byte within a bit time of the write.
            t.allowance_ms = 0.1;
            break;
    }
    return t;
}

DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent,
                               const std::function<bool()>& clock_stepped, LineShare* share) {
    ClockStepCount steps(clock_stepped);
    return WriteClockAligned(device, timing, sent, steps, share);
}

DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent,
                               ClockStepCount& steps, LineShare* share) {
    std::this_thread::sleep_for(std::chrono::milliseconds(device.write_clock_quiet_ms));
    const std::int64_t lead_us = std::int64_t(timing.arrival_ms(kFrameBytes) * 1000);
    // Room to build the frame and hand it over.
    const std::int64_t room_us = handover_room_us(timing);
    steps.forget();  // a step before the frame is built does no harm
    for (;;) {
        DeviceResult r = kSentLate;
        for (int attempt = 0; attempt <= kLateRetries && r == kSentLate; ++attempt) {
            const std::int64_t offset = wall_minus_mono_us();
            const std::int64_t now = mono_us() + offset;
            // The first whole second whose send moment is still ahead (and,
            // on a shared line, free).
            std::int64_t second = (now + lead_us + room_us) / 1000000 + 1;
            std::int64_t booked = 0;
            for (int ahead = 0; share && !booked && ahead < kShareSecondsAhead; ++ahead, ++second) {
                const std::int64_t moment = second * 1000000 - lead_us - offset;
                booked = share->book(moment, moment, moment, handover_guard_us(timing), room_us, share->exchange_us());
                if (booked) break;
            }
            if (share && !booked) return TransmitError;  // half a minute of seconds all held: not sent
            const ClockTime time = clock_time_at(second);
            device.BuildClockFrame(time);
            if (sent) *sent = time;
            std::optional<LineShare::Turn> turn;
            if (share) turn.emplace(share->take_booked(booked));
            UTRKDevice::ExchangeTiming at_the_second;
            at_the_second.send_at_us = second * 1000000 - lead_us - offset;
            r = device.Transact(kFrameBytes, reply_length(Op::WriteClock), at_the_second);
            // The full allowance has been waited; what still comes (bytes out
            // of step, a late status) is let pass before another's exchange.
            if (share && reply_lost(r))
                device.LetLineSettle(0, settle_quiet_ms(timing));
        }
        if (r == kSentLate) r = TransmitError;  // the moment was missed again and again
        if (r == NotFinished) return r;
        device.frame_state = 0;
        if (r == Ok) r = result_of_reply_code(device.frame[0]);
        // The frame left (answered or not) with the second of the clock it
        // was built on; a step since then makes that second wrong.
        const bool left = r == Ok || reply_lost(r);
        if (!left || !steps.stepped_again()) return r;
        if (steps.given_up()) return PcClockStepped;
    }
}

DeviceResult VerifyClockSet(UTRKDevice& device, const LineTiming& timing, std::int64_t* off_by_s) {
    const std::int64_t request_us = std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
    // The first middle of a second whose read can still be handed over in
    // time (with room to build and hand the request over).
    const std::int64_t earliest = wall_clock_us() + request_us + handover_room_us(timing) + 20000;
    std::int64_t middle = (earliest / 1000000) * 1000000 + 500000;
    if (middle < earliest) middle += 1000000;
    DeviceResult r = ReplyTimeout;
    for (int tries = 0; tries <= kRetriesInARow; ++tries, middle += 1000000) {
        std::int64_t seconds = 0, sampled = 0, known = 0;
        r = read_at(device, timing, middle - request_us, seconds, sampled, known, MeasureHooks{}, 0, false);
        if (reply_lost(r)) continue;
        if (r != Ok) return r;
        // Within half a second of the middle: the second is the one sampled.
        const std::int64_t local = local_wall_us(sampled);
        const std::int64_t expected = local >= 0 ? local / 1000000 : -((-local + 999999) / 1000000);
        if (off_by_s) *off_by_s = seconds - expected;
        return seconds == expected ? Ok : SetNotTaken;
    }
    return r;
}

namespace {
// One try at a measurement: the change of the controller's second found by
// reads back to back, then narrowed by reads planned in the seconds after.
// `stepped` when the PC's clock was stepped during it (the caller starts
// again).
class Measurement {
public:
    Measurement(UTRKDevice& device, const LineTiming& timing, const MeasureHooks& hooks, RetryBudget& budget,
                ClockStepCount& steps)
        : device_(device), timing_(timing), hooks_(hooks), budget_(budget), steps_(steps) {
        in_a_row_ = hooks.lost_in_a_row;
    }

    ClockOffset run(int refinements) {
        if (find_edge()) refine(refinements);
        return out_;
    }
    bool stepped() const { return stepped_; }

private:
    // One read; a step of the PC's clock since the last one makes it worthless.
    DeviceResult read(std::int64_t start, std::int64_t& secs, std::int64_t& at, std::int64_t booked = 0,
                      bool search = false) {
        std::int64_t known = 0;
        const DeviceResult r = read_at(device_, timing_, start, secs, at, known, hooks_, booked, in_a_row_ == 0,
                                       search, hooks_.asks_again_when_idle && in_a_row_ > 0);
        out_.stopped = r == NotFinished;
        if (r == Ok) known_us_ = std::max(known_us_, known);
        if (!out_.stopped && steps_.stepped_again()) stepped_ = true;
        return r;
    }

    // A lost reply is asked for again, never more than kRetriesInARow times
    // in a row; a planned read only while the budget lasts.
    bool may_retry(DeviceResult r, bool planned) {
        if (!reply_lost(r) || in_a_row_ >= kRetriesInARow || (planned && !budget_.allows_one_more())) return false;
        if (planned) ++budget_.used;
        ++in_a_row_;
        ++out_.retries;
        return true;
    }

    // A read that came back whole.
    void counted() {
        ++out_.reads;
        in_a_row_ = 0;
    }

    // Back to back until the controller's second changes: it changed between
    // the two sampling moments. A lost read leaves a gap, so the pair starts
    // afresh after it. These reads come as fast as the line allows (hundreds
    // a second on a fast one), so a loss among them costs no budget: the
    // stretch as a whole is bounded in time instead. False when the
    // measurement ended here.
    bool find_edge() {
        std::int64_t s0 = 0, s1 = 0, a0 = 0, a1 = 0, first = 0;
        bool have_first = false;
        // Taking turns on a shared line, the search takes longer.
        const std::int64_t edge_deadline = mono_us() + kEdgeSearchLimitUs * (hooks_.share ? 2 : 1);
        int wide_pairs_left = 2;
        for (;;) {
            std::int64_t s = 0, a = 0;
            const DeviceResult r = read(0, s, a, 0, true);
            if (stepped_) return false;
            if (r != Ok) {
                if (may_retry(r, false) && mono_us() < edge_deadline) {
                    have_first = false;
                    continue;
                }
                out_.result = r;
                return false;
            }
            counted();
            if (!have_first) {
                s0 = s;
                a0 = first = a;
                have_first = true;
                continue;
            }
            s1 = s;
            a1 = a;
            // A running clock moves on by the seconds between two reads, or
            // by one more where its second changed between them.
            if (s1 < s0 || s1 - s0 > 1 + (a1 - a0) / 1000000) {
                out_.result = ClockReadsDisagree;
                return false;
            }
            // On a shared line another controller's lost reply may hold the line
            // long between two reads: a change of the second between them is
            // known no better than that, so the pair starts afresh and the next
            // change is waited for, a second more, twice at the most: on a line
            // that loses replies often a wide bracket is narrowed by the
            // refinements instead.
            if (hooks_.share && a1 - a0 > 2 * hooks_.share->turn_gap_us() && wide_pairs_left > 0 &&
                mono_us() < edge_deadline) {
                --wide_pairs_left;
                s0 = s1;
                a0 = first = a1;
                continue;
            }
            // A running clock changes its second within one second of ours.
            if (s1 == s0 && a1 - first > 1500000) {
                out_.result = BadReply;
                out_.clock_stands = true;
                return false;
            }
            if (s1 != s0) break;
            a0 = a1;
        }
        if (!edge_holds(s1, a1)) return false;
        // The controller's second s1 began at a PC moment in (a0, a1].
        second_ = s1;
        lo_ = a0;
        hi_ = a1;
        return true;
    }

    // A clock that has just changed its second still shows it on the next
    // read: one that shows an earlier second (or one a second too far) jumps
    // back and forth, and the change seen says nothing of its tick. A lost
    // reply tells nothing either way and costs no budget.
    bool edge_holds(std::int64_t second, std::int64_t at) {
        std::int64_t s = 0, a = 0;
        const DeviceResult r = read(0, s, a);
        if (stepped_) return false;
        if (r != Ok) {
            if (!reply_lost(r)) {
                out_.result = r;
                return false;
            }
            return true;
        }
        counted();
        if (s < second || s > second + 1 + (a - at) / 1000000) {
            out_.result = ClockReadsDisagree;
            return false;
        }
        return true;
    }

    // The controller's wall time against the PC's local wall time at the
    // tick; the bracket's own half, and what its two ends may be off by.
    void state() {
        out_.offset_ms = double(second_ * 1000000 - local_wall_us((lo_ + hi_) / 2)) / 1000.0;
        // A drifting clock's tick moves from second to second: each end of
        // the bracket is of the tick as the read that last moved it saw it.
        out_.at_us = (lo_ + hi_) / 2 + (lo_shift_ + hi_shift_) / 2;
        out_.uncertainty_ms = (hi_ - lo_) / 2000.0 + known_us_ / 1000.0 + timing_.allowance_ms;
    }

    // The whole seconds after which to read at the bracket's middle (`shift`)
    // and, on a shared line, the moment booked for it: a free moment in the
    // middle half of the bracket, as near its middle as the others' bookings
    // allow, else one in its middle three quarters (nearer an end a read
    // narrows it too little), in the first second that has one.
    std::int64_t plan_read(std::int64_t request_us, std::int64_t& shift) {
        const std::int64_t mid = (lo_ + hi_) / 2;
        shift = ((wall_clock_us() + request_us + 60000 - mid) / 1000000 + 1) * 1000000;
        std::int64_t booked = 0;
        const std::int64_t first_shift = shift;
        for (int ahead = 0; hooks_.share && ahead < kShareSecondsAhead; ++ahead, shift += 1000000) {
            const std::int64_t to_mono = shift - request_us - wall_minus_mono_us();
            for (const std::int64_t margin : {(hi_ - lo_) / 4, (hi_ - lo_) / 8}) {
                booked = hooks_.share->book(lo_ + margin + to_mono, mid + to_mono, hi_ - margin + to_mono,
                                            handover_guard_us(timing_), handover_room_us(timing_),
                                            hooks_.share->exchange_us());
                if (booked) break;
            }
            if (booked) break;
        }
        if (hooks_.share && !booked) shift = first_shift;  // every moment taken: read when the line is free
        return booked;
    }

    // In the seconds after the change, read at the middle of the bracket,
    // shifted by whole seconds, and halve it by what the read shows. A lost
    // read is planned again for the next second.
    void refine(int refinements) {
        const std::int64_t request_us = std::int64_t(timing_.arrival_ms(kRequestBytes) * 1000);
        // Taking turns on a shared line, the reads back to back come further
        // apart than alone, and the bracket starts wider: it gets the
        // refinements that bring it back to where one alone would start.
        if (hooks_.share) {
            for (std::int64_t w = hi_ - lo_; w > hooks_.share->exchange_us(); w /= 2) ++refinements;
        }
        int late_left = refinements;
        for (int k = 1; k <= refinements;) {
            if (hooks_.decided) {
                state();
                if (hooks_.decided(out_.offset_ms, out_.uncertainty_ms)) return;
            }
            std::int64_t shift = 0;
            const std::int64_t booked = plan_read(request_us, shift);
            std::int64_t s = 0, a = 0;
            const DeviceResult r = read((lo_ + hi_) / 2 + shift - request_us, s, a, booked);
            if (stepped_) return;
            // A booked moment missed behind another exchange that ran long: the
            // read is planned again rather than made at a moment that says little.
            if (r == kSentLate && late_left > 0) {
                --late_left;
                continue;
            }
            if (r != Ok) {
                if (may_retry(r, true)) continue;
                out_.result = r;
                return;
            }
            counted();
            ++k;
            if (!agrees(s, a)) {
                out_.result = ClockReadsDisagree;
                return;
            }
            const std::int64_t lo = lo_, hi = hi_;
            narrow(a - shift, s >= second_ + shift / 1000000);
            if (lo_ != lo) lo_shift_ = shift;
            if (hi_ != hi) hi_shift_ = shift;
        }
        state();
    }

    // Whether a read sampled at `at` can come from the clock whose second
    // `second_` began within the bracket: its second is the one that began
    // last before `at`, give or take how well the moments are known.
    bool agrees(std::int64_t seconds, std::int64_t at) const {
        const std::int64_t slack = known_us_ + std::int64_t(timing_.allowance_ms * 1000) + 5000;
        auto whole = [](std::int64_t us) { return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000); };
        return seconds >= second_ + whole(at - hi_ - slack) && seconds <= second_ + whole(at - lo_ + slack);
    }

    // The read shows whether the tick came before its sampling moment. A
    // late wake-up can put that moment outside the bracket: the bracket only
    // ever shrinks, and a read that contradicts it is noise.
    void narrow(std::int64_t moment, bool tick_came_before) {
        if (tick_came_before) {
            if (moment < hi_) hi_ = std::max(moment, lo_);
        } else if (moment > lo_) {
            lo_ = std::min(moment, hi_);
        }
    }

    UTRKDevice& device_;
    const LineTiming& timing_;
    const MeasureHooks& hooks_;
    RetryBudget& budget_;
    ClockStepCount& steps_;
    ClockOffset out_;
    bool stepped_ = false;
    std::int64_t known_us_ = 0;  // the worst-known moment of a read in the bracket
    // How many whole seconds after the edge the reads that last moved each
    // end of the bracket came.
    std::int64_t lo_shift_ = 0, hi_shift_ = 0;
    int in_a_row_ = 0;           // lost replies in a row
    std::int64_t second_ = 0;    // the controller's second whose beginning is bracketed
    std::int64_t lo_ = 0, hi_ = 0;
};
}  // namespace

DeviceResult AskClockOnce(UTRKDevice& device, const LineTiming& timing) {
    ClockTime c{};
    const std::int64_t before = mono_us();
    const DeviceResult r = device.ReadClockTimed(c, {});
    if (reply_lost(r)) {
        std::int64_t moment = 0;
        std::int32_t spread = 0;
        const std::int64_t sent = port_last_write_moment(device.port, &moment, &spread) && moment >= before ? moment : before;
        device.LetLineSettle(sent + std::int64_t(reply_allowance_ms(Op::ReadClock)) * 1000, settle_quiet_ms(timing));
    }
    return r;
}

ClockOffset MeasureClockOffset(UTRKDevice& device, const LineTiming& timing, int refinements,
                               const MeasureHooks& hooks) {
    RetryBudget own_budget;
    RetryBudget& budget = hooks.budget ? *hooks.budget : own_budget;
    ClockStepCount own_steps(hooks.clock_stepped);
    ClockStepCount& steps = hooks.steps ? *hooks.steps : own_steps;
    const int steps_before = steps.count();
    // After replies lost before it, the first read asks again.
    int retries = hooks.lost_in_a_row > 0 ? 1 : 0;
    for (;;) {
        Measurement measurement(device, timing, hooks, budget, steps);
        ClockOffset out = measurement.run(refinements);
        const bool stepped = measurement.stepped();
        out.retries += retries;
        out.restarts = steps.count() - steps_before;
        if (!stepped) return out;
        retries = out.retries;
        if (steps.given_up()) {
            ClockOffset given_up;
            given_up.result = PcClockStepped;
            given_up.clock_stepped = true;
            given_up.retries = retries;
            given_up.restarts = steps.count() - steps_before;
            return given_up;
        }
    }
}
