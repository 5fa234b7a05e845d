/*
 * Asks the kernel how well the PC's clock is synchronised, and detects steps of the wall clock.
 * Status queries go through an atomic function pointer, so the source can be swapped while other
 * threads ask. Each ClockStepWatch owns one timerfd, armed when made and again after a detected
 * step.
 */
#include "pc_clock.h"

#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {
PcClockStatus kernel_clock_status() {
    timex t{};  // modes 0: only reads
    const int state = ntp_adjtime(&t);
    PcClockStatus s;
    // On failure both error figures stay 0, which means unknown here, not exact.
    if (state == -1) s.read_error = errno;
    s.synchronised = state != -1 && state != TIME_ERROR && !(t.status & STA_UNSYNC);
    s.est_error_ms = double(t.esterror) / 1000.0;
    s.max_error_ms = double(t.maxerror) / 1000.0;
    return s;
}
std::atomic<PcClockStatusSource> status_source{kernel_clock_status};
}  // namespace

PcClockStatus pc_clock_status() { return status_source.load()(); }

PcClockStatusSource set_pc_clock_status_source(PcClockStatusSource source) {
    return status_source.exchange(source ? source : kernel_clock_status);
}

ClockStepWatch::ClockStepWatch() {
    fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    arm();
}

ClockStepWatch::~ClockStepWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void ClockStepWatch::arm() {
    if (fd_ < 0) return;
    // An absolute expiry far ahead: it never fires, and a step of the clock
    // cancels it, which the next read reports as ECANCELED.
    itimerspec spec{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    spec.it_value.tv_sec = now.tv_sec + 10L * 365 * 24 * 3600;
    timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

bool ClockStepWatch::stepped() {
    // Without a timerfd no step can be noticed, and the answer stays false.
    if (fd_ < 0) return false;
    std::uint64_t expirations = 0;
    // The descriptor is non-blocking: with no step the read fails at once with EAGAIN. Several
    // steps between two checks are reported as one.
    const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
        arm();
        return true;
    }
    return false;
}
