#include "stop_signal.h"

#include "moment_wait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>

namespace {
std::atomic<bool> stop{false};
std::atomic<int> stop_signo{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores the signal");
int wake_fd = -1;  // the handler writes, the wait polls: no window for a lost signal

void on_stop(int sig) {
    const int saved = errno;
    stop_signo.store(sig);
    stop.store(true);
    const std::uint64_t one = 1;
    if (wake_fd >= 0) {
        const ssize_t n = ::write(wake_fd, &one, sizeof one);
        (void)n;  // a full counter wakes the wait just the same
    }
    errno = saved;
}
}  // namespace

void stop_on_signals() {
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait on the line wakes, and the command looks at the flag.
    for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
}

const std::atomic<bool>* stop_requested() { return &stop; }

void die_of_stop_signal() {
    const int sig = stop_signo.load() ? stop_signo.load() : SIGTERM;
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    _exit(128 + sig);  // not reached
}

bool wait_for_stop(long long ms) {
    const std::int64_t deadline = mono_us() / 1000 + ms;
    while (!stop.load()) {
        const std::int64_t left = deadline - mono_us() / 1000;
        if (left <= 0) return false;
        pollfd p{wake_fd, POLLIN, 0};
        ::poll(&p, wake_fd >= 0 ? 1 : 0, int(left > 3600000 ? 3600000 : left));
    }
    return true;
}
