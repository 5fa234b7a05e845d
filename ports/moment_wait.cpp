#include "moment_wait.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
// The last stretch before the moment is spent watching the clock: at most
// this much CPU per timed write, and only while one is due.
constexpr std::int64_t kWatchUs = 1000;

void sleep_until_us(std::int64_t us) {
    const timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Refused once, refused for good: the rights of a process do not grow.
std::atomic<bool> realtime_refused{false};
}  // namespace

std::int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

UrgentScope::UrgentScope() {
    if (realtime_refused.load(std::memory_order_relaxed)) return;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy_, &param) != 0 || policy_ != SCHED_OTHER) return;
    priority_ = param.sched_priority;
    sched_param rt{};
    rt.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0)
        raised_ = true;
    else
        realtime_refused.store(true, std::memory_order_relaxed);
}

UrgentScope::~UrgentScope() {
    if (!raised_) return;
    sched_param param{};
    param.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &param);
}

std::int64_t wait_for_moment_us(std::int64_t at_us) {
    if (at_us - mono_us() > kWatchUs) {
        // Wake-ups to the microsecond for this sleep, then the thread's own
        // slack again.
        const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        sleep_until_us(at_us - kWatchUs);
        if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    }
    std::int64_t now = mono_us();
    while (now < at_us) now = mono_us();
    return now - at_us;
}
