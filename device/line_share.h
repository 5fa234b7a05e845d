// Several controllers of one line measured and set at the same time: each
// has a thread of its own, and the threads take turns on the line.
//
// An exchange that must leave at a planned moment (a planned read, a set)
// books its stretch of the line ahead of time. One that may leave now (the
// reads back to back that look for a change of the second) waits while
// another exchange holds the line or a booked stretch would begin before it
// ends; such exchanges get the line in the order they asked for it, so
// controllers searching together take turns read by read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class LineShare {
public:
    // `exchange_us`: how long a clock read holds the line until more has
    // been seen (request and reply on the wire, the controller's turnaround
    // allowance, the path's slack).
    // `sharers`: how many take turns.
    LineShare(std::int64_t exchange_us, int sharers);
    LineShare(const LineShare&) = delete;
    LineShare& operator=(const LineShare&) = delete;

    // A hold on the line, given up when it goes.
    class Turn {
    public:
        Turn() = default;
        explicit Turn(LineShare* share) : share_(share) {}
        Turn(Turn&& other) noexcept : share_(other.share_) { other.share_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        LineShare* share_ = nullptr;
    };

    // The line for an exchange of about `duration_us` that may start now.
    Turn take_now(std::int64_t duration_us);

    // Books the line for an exchange handed to the port at a CLOCK_MONOTONIC
    // moment (us) between `earliest` and `latest`, as near `preferred` as the
    // other bookings allow. The line is held from `guard_us` before the
    // moment to `duration_us` after; the booking's thread wakes `room_us`
    // before it (what the port needs to keep the moment), and takes the line
    // as soon as the bookings before its own are done. Returns the moment
    // booked, or 0 when none in the range is free.
    std::int64_t book(std::int64_t earliest, std::int64_t preferred, std::int64_t latest, std::int64_t guard_us,
                      std::int64_t room_us, std::int64_t duration_us);
    // Waits for the room before a booked moment, then for the line; the
    // booking is used up.
    Turn take_booked(std::int64_t moment);
    // Gives a booking back unused.
    void cancel(std::int64_t moment);

    // The rounds that need the line at moments of their own: `join` before
    // they start, `leave` as each ends.
    void join(int rounds);
    void leave();
    // The line for an exchange of `duration_us` that nobody else needs: once
    // every round that joined is waiting for a booked moment of its own and
    // the stretch ends before every booking, or once no round is left. A
    // controller that did not answer is asked again this way, so that the
    // full allowance its reply is waited for never delays another's read.
    Turn take_idle(std::int64_t duration_us);

    // How long a clock read holds the line, from the exchanges seen so far.
    std::int64_t exchange_us() const;
    // Whether any clock read has been seen whole yet.
    bool seen_any() const;
    // How far apart one sharer's reads come when all of them read back to
    // back in turn.
    std::int64_t turn_gap_us() const { return exchange_us() * sharers_; }
    // A clock read that got its reply took this long from hand-over to the
    // reply's last byte.
    void saw_exchange(std::int64_t took_us);
    // A clock read handed over at this CLOCK_MONOTONIC moment; `waited` when
    // it was held back for a moment of its own. Reads back to back in turn
    // come at a steady pace.
    void saw_handover(std::int64_t moment, bool waited);
    // How far apart reads taking turns back to back are handed over (the
    // median of the last ones seen), or 0 before enough were seen.
    std::int64_t pace_us() const;
    int sharers() const { return sharers_; }
    // Whether no booked stretch of the line begins or lasts between these
    // CLOCK_MONOTONIC moments.
    bool free_between(std::int64_t from, std::int64_t to) const;

private:
    struct Booking {
        std::int64_t from, moment, to, wake;
    };
    void release();
    bool overlaps_booking(std::int64_t from, std::int64_t to, std::int64_t* ends = nullptr) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    int rounds_ = 0;  // joined and not yet left
    int parked_ = 0;  // of them, waiting for a booked moment
    std::vector<Booking> bookings_;
    std::uint64_t next_ticket_ = 0, serving_ = 0;
    std::int64_t estimate_us_;
    int sharers_;
    std::int64_t seen_[8] = {};
    int seen_count_ = 0;
    // The longest clock read seen lately (mutex_ held), 0 before any.
    std::int64_t longest_seen() const;
    static constexpr int kPaceGaps = 9;
    std::int64_t last_handover_ = 0;
    std::int64_t gaps_[kPaceGaps] = {};
    int gap_count_ = 0;
};
