#include "clock_alignment.h"

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <thread>

namespace {
constexpr int kRequestBytes = 4;  // a clock read request

// A signal wakes the sleep; it ends early only when it set `stop`.
void sleep_until_wall_us(std::int64_t us, const std::atomic<bool>* stop = nullptr) {
    const timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR)
        if (stop && stop->load()) return;
}

// Seconds since the epoch of a controller time (taken as local time).
std::int64_t seconds_of(const ClockTime& c) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    t.tm_isdst = -1;
    return std::int64_t(mktime(&t));
}

// One clock read; `sampled_us` is when the request's last byte reached the controller.
DeviceResult read_at(UTRKDevice& d, const LineTiming& timing, std::int64_t start_us, std::int64_t& seconds,
                     std::int64_t& sampled_us, const std::atomic<bool>* stop) {
    if (start_us > 0) sleep_until_wall_us(start_us, stop);
    if (stop && stop->load()) return NotFinished;
    ClockTime c{};
    const std::int64_t sent = wall_clock_us();
    const DeviceResult r = d.ReadClock(c);
    sampled_us = sent + std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
    if (r == Ok) seconds = seconds_of(c);
    return r;
}
}  // namespace

std::int64_t wall_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

LineTiming line_timing(PortNumber port, std::uint32_t speed, std::uint8_t data_bits, char parity,
                       std::uint8_t stop_bits) {
    if (speed == 0) speed = 4800;
    const int parity_bits = (parity == 'N' || parity == 0) ? 0 : 1;
    const int bits = 1 + (data_bits ? data_bits : 8) + parity_bits + (stop_bits == 2 ? 2 : 1);
    LineTiming t;
    t.byte_ms = bits * 1000.0 / speed;
    // The converter's service thread takes a block at its next transmit phase
    // (half a cycle of about 10 ms on average) and passes it on in requests
    // of four bytes, 2 ms apart.
    if (port_kind(port) == UsbConverter) t.latency_ms = 5.0 + 2 * 2.0;
    return t;
}

DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(device.write_clock_quiet_ms));
    constexpr int kFrameBytes = 12;
    const std::int64_t lead_us = std::int64_t(timing.arrival_ms(kFrameBytes) * 1000);
    // The first whole second whose send moment is still ahead, with room to
    // build the frame and wake up in time.
    const std::int64_t now = wall_clock_us();
    std::int64_t second = (now + lead_us + 3000) / 1000000 + 1;
    const ClockTime time = clock_time_at(second);
    device.BuildClockFrame(time);
    if (sent) *sent = time;
    sleep_until_wall_us(second * 1000000 - lead_us);
    const DeviceResult r = device.Transact(12, 1);
    if (r == NotFinished) return r;
    device.frame_state = 0;
    return r == Ok ? result_of_reply_code(device.frame[0]) : r;
}

ClockOffset MeasureClockOffset(UTRKDevice& device, const LineTiming& timing, int refinements,
                               const std::atomic<bool>* stop) {
    ClockOffset out;
    auto read_at = [&](UTRKDevice& d, const LineTiming& t, std::int64_t start, std::int64_t& secs, std::int64_t& at) {
        const DeviceResult r = ::read_at(d, t, start, secs, at, stop);
        out.stopped = r == NotFinished;
        return r;
    };
    std::int64_t s0 = 0, s1 = 0, a0 = 0, a1 = 0;
    // Back to back until the controller's second changes: it changed between
    // the two sampling moments.
    if ((out.result = read_at(device, timing, 0, s0, a0)) != Ok) return out;
    ++out.reads;
    const std::int64_t first = a0;
    for (;;) {
        if ((out.result = read_at(device, timing, 0, s1, a1)) != Ok) return out;
        ++out.reads;
        // A running clock changes its second within one second of ours.
        if (s1 == s0 && a1 - first > 1500000) {
            out.result = BadReply;
            out.clock_stands = true;
            return out;
        }
        if (s1 != s0) break;
        s0 = s1;
        a0 = a1;
    }
    // The controller's second s1 began at a PC moment in (a0, a1]. In the
    // seconds after, read at the middle of that window, shifted by whole
    // seconds, and halve it by what the read shows.
    std::int64_t lo = a0, hi = a1;
    const std::int64_t request_us = std::int64_t(timing.arrival_ms(kRequestBytes) * 1000);
    for (int k = 1; k <= refinements; ++k) {
        const std::int64_t mid = (lo + hi) / 2;
        const std::int64_t shift = ((wall_clock_us() + request_us + 50000 - mid) / 1000000 + 1) * 1000000;
        std::int64_t s = 0, a = 0;
        if ((out.result = read_at(device, timing, mid + shift - request_us, s, a)) != Ok) return out;
        ++out.reads;
        // The read shows whether the tick came before its sampling moment.
        // A late wake-up can put that moment outside the bracket: the
        // bracket only ever shrinks, and a read that contradicts it is noise.
        const std::int64_t moment = a - shift;
        if (s >= s1 + shift / 1000000) {
            if (moment < hi) hi = std::max(moment, lo);
        } else if (moment > lo) {
            lo = std::min(moment, hi);
        }
    }
    const double tick_pc_ms = (lo + hi) / 2000.0;
    out.offset_ms = double(s1) * 1000.0 - tick_pc_ms;
    out.uncertainty_ms = (hi - lo) / 2000.0;
    return out;
}
