// What the kernel knows of the PC's clock: whether a time daemon (chrony,
// ntpd, systemd-timesyncd) keeps it synchronised, and how far off it may be;
// and whether somebody stepped it while we were looking.
#pragma once

struct PcClockStatus {
    bool synchronised = false;  // neither TIME_ERROR nor STA_UNSYNC
    double est_error_ms = 0;    // the kernel's estimate of the clock's error
    double max_error_ms = 0;    // its bound of that error
    int read_error = 0;         // errno when the kernel refused to say (EPERM under a filter)
};

PcClockStatus pc_clock_status();
// Where pc_clock_status asks: tests give a PC whose clock is (not)
// synchronised whatever this machine's is. Returns the source it replaces;
// nullptr is the kernel.
using PcClockStatusSource = PcClockStatus (*)();
PcClockStatusSource set_pc_clock_status_source(PcClockStatusSource source);

// Notices a step of the wall clock (clock_settime, settimeofday, a daemon's
// step of the offset), not the gentle slew of a daemon that steers it. Built
// on a timerfd that the kernel cancels when the clock is set.
class ClockStepWatch {
public:
    ClockStepWatch();
    ~ClockStepWatch();
    ClockStepWatch(const ClockStepWatch&) = delete;
    ClockStepWatch& operator=(const ClockStepWatch&) = delete;

    // True when the clock was stepped since the watch was made or last
    // checked; the watch is armed again for the next check.
    bool stepped();

private:
    void arm();
    int fd_ = -1;
};
