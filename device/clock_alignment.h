// Setting the controller's clock to the millisecond, and measuring how far
// it is from the PC's clock.
//
// A controller starts the second it is given when the last byte of the
// request arrives. So the request is sent that much before a whole second of
// the PC's clock that its last byte arrives exactly on it, and carries that
// second.
#pragma once

#include "line_share.h"
#include "utrk_device.h"

#include <atomic>
#include <cstdint>
#include <functional>

struct LineTiming {
    double byte_ms = 0;     // one byte on the line: start, data, parity and stop bits
    double latency_ms = 0;  // from the hand-over of a write to its first byte on the line
    // A USB converter takes the bytes in blocks of block_bytes, handed over
    // block_gap_ms apart; its UART sends them back to back while it has any.
    int block_bytes = 0;
    double block_gap_ms = 0;
    // How far the moment of a hand-over may be off on this path beyond the
    // spread the port layer measured (the USB frame, the network).
    double allowance_ms = 0;
    // How much later than the line brings them a reply's bytes may reach the
    // program: the PC waking for them, the network and the far end of a TCP
    // link, a converter's service thread fetching them every block gap.
    double reply_slack_ms = 3;
    // When the last of `bytes` reaches the controller, in ms after the first
    // was handed over.
    double arrival_ms(int bytes) const;
};

// The timing of a port: the line's format for a serial port (speed 0 is
// 4800); for a TCP link, the same line behind the far end; for a USB
// converter, the line behind its blocks of four bytes.
LineTiming line_timing(PortNumber port, std::uint32_t speed, std::uint8_t data_bits, char parity,
                       std::uint8_t stop_bits);

// The PC's wall clock in microseconds since the epoch.
std::int64_t wall_clock_us();
// Where the timing code reads the wall clock: tests put the PC on another
// day (a change of summer time) by giving a source that adds a shift.
// Returns the source it replaces; nullptr is CLOCK_REALTIME.
using WallClockSource = std::int64_t (*)();
WallClockSource set_wall_clock_source(WallClockSource source);

// The PC's local wall time at a moment (us since the epoch), counted in
// microseconds as if its fields were UTC. A controller's fields counted the
// same way (seconds_of_fields) compare with it field by field, so that a
// change of summer time never shows as an offset.
std::int64_t local_wall_us(std::int64_t moment_us);
std::int64_t seconds_of_fields(const ClockTime& t);

// Fresh starts after steps of the PC's clock before a measurement, a set or
// a round gives up: a clock stepped again and again is not worth fighting.
constexpr int kMaxClockSteps = 3;

// The steps of the PC's clock that one operation has seen. A measurement, a
// set and a round made of both each start again after a step; they draw
// from one count, so that the whole operation gives up after
// kMaxClockSteps fresh starts, not after that many at each level.
class ClockStepCount {
public:
    // `stepped` says whether the clock was stepped since it was last asked.
    explicit ClockStepCount(std::function<bool()> stepped) : stepped_(std::move(stepped)) {}
    // Forgets steps so far: one before a frame is built does no harm.
    void forget() {
        if (stepped_) stepped_();
    }
    // True when the clock was stepped since the last look, and counts it.
    bool stepped_again() {
        if (!stepped_ || !stepped_()) return false;
        ++count_;
        return true;
    }
    bool given_up() const { return count_ >= kMaxClockSteps; }
    int count() const { return count_; }

private:
    std::function<bool()> stepped_;
    int count_ = 0;
};

// Writes the PC's local time, aligned as above, after the quiet time of
// WriteClock: the port hands the frame over at its moment (a USB converter's
// service thread included), and a moment missed is never sent late: the set
// goes to the next second instead. `sent` receives the time the frame carried.
// When the PC's clock was stepped while the frame waited for its moment or
// was on its way, the frame may carry a second the PC no longer has: it is
// built and sent again (PcClockStepped once `steps` gives up).
// With `share`, the set books its second on the shared line: a second
// another exchange holds is passed over for the next one.
DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent,
                               ClockStepCount& steps, LineShare* share = nullptr);
// The same with a count of its own, fed by `clock_stepped`.
DeviceResult WriteClockAligned(UTRKDevice& device, const LineTiming& timing, ClockTime* sent = nullptr,
                               const std::function<bool()>& clock_stepped = {}, LineShare* share = nullptr);

// After WriteClockAligned: one read of the controller's clock at the middle
// of a PC second shortly after, which tells a clock that took the set from
// one that kept its time (off by half a second or more). Ok when the
// controller's second is the PC's; SetNotTaken when it is not, with
// `off_by_s` the whole seconds it is off; the read's own failure otherwise.
DeviceResult VerifyClockSet(UTRKDevice& device, const LineTiming& timing, std::int64_t* off_by_s = nullptr);

struct ClockOffset {
    DeviceResult result = Ok;
    double offset_ms = 0;       // controller's wall time minus the PC's local wall time
    double uncertainty_ms = 0;  // half the bracket, plus how well the reads' moments are known
    std::int64_t at_us = 0;     // the PC's wall clock (UTC, us) at the tick the offset is of
    int reads = 0;
    bool clock_stands = false;  // valid answers, but the second never changed
    bool stopped = false;       // `stop` was set: the measurement ended early
    int retries = 0;            // reads sent again after a lost or garbled reply
    int restarts = 0;           // begun again after a step of the PC's clock
    bool clock_stepped = false; // the PC's clock was stepped again and again: given up
};

// A reply that was lost or garbled on the way (no answer, a wrong checksum,
// bytes that are no reply): asking again may well get it.
bool reply_lost(DeviceResult r);

// A read whose reply is lost is sent again up to this many times in a row:
// a controller that does not answer then is silent, not unlucky.
constexpr int kRetriesInARow = 3;
// Planned reads and sets sent again, at most, for a controller in a round (or
// a measurement of check-time), so that a bad line cannot stretch a round
// without end. The reads back to back that find the change of the second
// are bounded in time instead.
constexpr int kRetriesPerController = 12;

struct RetryBudget {
    int used = 0;  // planned reads and sets sent again
    bool allows_one_more() const { return used < kRetriesPerController; }
};

// What a measurement may spend and watch besides reading.
struct MeasureHooks {
    // When it becomes set (a signal handler may set it), the measurement
    // ends before the next read, with result NotFinished and `stopped`.
    const std::atomic<bool>* stop = nullptr;
    // What may be sent again after a lost reply, shared by the measurements
    // and sets of one controller's round. nullptr: a budget of its own.
    RetryBudget* budget = nullptr;
    // True when the PC's clock was stepped since the last call: the reads
    // so far are worthless and the measurement starts again (a few times).
    std::function<bool()> clock_stepped;
    // The count of steps to draw from when the measurement is part of a
    // larger operation (a round); nullptr: one of its own, fed by clock_stepped.
    ClockStepCount* steps = nullptr;
    // Asked once the edge is found and after each refinement with the offset
    // and uncertainty reached: true ends the measurement there.
    std::function<bool(double offset_ms, double uncertainty_ms)> decided;
    // The line, when other controllers' measurements share it: every read
    // takes its turn, and a planned read books a moment within the bracket
    // that no other holds (in a later second when this one is full).
    LineShare* share = nullptr;
    // Replies of this controller already lost in a row before the
    // measurement (a shared line's roll call): they count against the
    // retries in a row, and its first read is itself a retry.
    int lost_in_a_row = 0;
    // A controller that did not answer the roll call: while its replies are
    // lost, it is asked again only when the line is idle (LineShare::take_idle),
    // never between another's reads.
    bool asks_again_when_idle = false;
};

// Reads the clock until its second changes, then narrows the moment of the
// change with `refinements` reads in the seconds after. Changes nothing.
// A read whose reply is lost is sent again at its next moment while the
// budget lasts.
ClockOffset MeasureClockOffset(UTRKDevice& device, const LineTiming& timing, int refinements,
                               const MeasureHooks& hooks = {});

// One clock read, as a shared line's roll call makes it before the
// controllers share the line: the controller's full allowance for its
// reply, and a late reply let pass before the next exchange.
DeviceResult AskClockOnce(UTRKDevice& device, const LineTiming& timing);

