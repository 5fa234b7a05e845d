#include "line_share.h"

#include "moment_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {
std::chrono::steady_clock::time_point at(std::int64_t mono) {
    // steady_clock is CLOCK_MONOTONIC.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(mono));
}
}  // namespace

LineShare::LineShare(std::int64_t exchange_us, int sharers) : estimate_us_(exchange_us), sharers_(sharers) {}

LineShare::Turn::~Turn() {
    if (share_) share_->release();
}

void LineShare::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    changed_.notify_all();
}

bool LineShare::overlaps_booking(std::int64_t from, std::int64_t to, std::int64_t* ends) const {
    for (const Booking& b : bookings_)
        if (b.from < to && from < b.to) {
            if (ends) *ends = b.to;
            return true;
        }
    return false;
}

LineShare::Turn LineShare::take_now(std::int64_t duration_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    for (;;) {
        if (ticket == serving_ && !busy_) {
            const std::int64_t now = mono_us();
            std::int64_t ends = 0;
            if (!overlaps_booking(now, now + duration_us, &ends)) break;
            changed_.wait_until(lock, at(ends));
            continue;
        }
        changed_.wait(lock);
    }
    ++serving_;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return Turn(this);
}

std::int64_t LineShare::book(std::int64_t earliest, std::int64_t preferred, std::int64_t latest, std::int64_t guard_us,
                             std::int64_t room_us, std::int64_t duration_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = mono_us();
    std::erase_if(bookings_, [&](const Booking& b) { return b.to < now; });  // given up by a thread that ended
    // The moment asked for, or one just clear of a booking beside it.
    std::vector<std::int64_t> candidates{preferred};
    for (const Booking& b : bookings_) {
        candidates.push_back(b.to + guard_us);
        candidates.push_back(b.from - duration_us);
    }
    std::int64_t best = 0;
    for (std::int64_t m : candidates) {
        if (m < earliest || m > latest || m - room_us <= now) continue;
        if (overlaps_booking(m - guard_us, m + duration_us)) continue;
        if (best == 0 || std::llabs(m - preferred) < std::llabs(best - preferred)) best = m;
    }
    if (best != 0) bookings_.push_back(Booking{best - guard_us, best, best + duration_us, best - room_us});
    return best;
}

void LineShare::cancel(std::int64_t moment) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(bookings_, [&](const Booking& b) { return b.moment == moment; });
    }
    changed_.notify_all();
}

LineShare::Turn LineShare::take_booked(std::int64_t moment) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto mine = std::find_if(bookings_.begin(), bookings_.end(), [&](const Booking& b) { return b.moment == moment; });
    const std::int64_t wake = mine != bookings_.end() ? mine->wake : moment;
    if (mono_us() < wake) {
        ++parked_;
        changed_.notify_all();
        while (mono_us() < wake) changed_.wait_until(lock, at(wake));
        --parked_;
    }
    // The line once it is free and the bookings before this one are done. An
    // exchange may run past its stretch (a lost reply is waited for to the
    // end): the port then finds the moment missed.
    for (;;) {
        if (busy_) {
            changed_.wait(lock);
            continue;
        }
        // A booking before this one that is never taken (its thread stopped)
        // holds it up only until the end of its stretch.
        const std::int64_t now = mono_us();
        std::int64_t until = 0;
        for (const Booking& b : bookings_)
            if (b.moment < moment && b.to > now) until = std::max(until, b.to);
        if (until == 0) break;
        changed_.wait_until(lock, at(until));
    }
    std::erase_if(bookings_, [&](const Booking& b) { return b.moment == moment; });
    busy_ = true;
    return Turn(this);
}

void LineShare::join(int rounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rounds_ += rounds;
}

void LineShare::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --rounds_;
    }
    changed_.notify_all();
}

LineShare::Turn LineShare::take_idle(std::int64_t duration_us) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const std::int64_t now = mono_us();
        // Nobody reading back to back or about to, and every round parked
        // before a booking the stretch ends ahead of (each booking's thread
        // wakes before its stretch begins).
        if (busy_ || next_ticket_ != serving_ || parked_ < rounds_) {
            changed_.wait(lock);
            continue;
        }
        // A booking in the way; one whose thread has stopped holds the line
        // only until the end of its stretch.
        std::int64_t until = 0;
        for (const Booking& b : bookings_)
            if (b.to > now && std::min(b.from, b.wake) < now + duration_us) until = std::max(until, b.to);
        if (until == 0) break;
        changed_.wait_until(lock, at(until));
    }
    busy_ = true;
    return Turn(this);
}

std::int64_t LineShare::exchange_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_count_ == 0) return estimate_us_;
    const std::int64_t longest = longest_seen();
    return longest + longest / 10 + 200;
}

bool LineShare::seen_any() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_count_ > 0;
}

void LineShare::saw_exchange(std::int64_t took_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[seen_count_ % 8] = took_us;
    ++seen_count_;
}

void LineShare::saw_handover(std::int64_t moment, bool waited) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t gap = moment - last_handover_;
    // Only reads that followed each other with nothing between count.
    const std::int64_t longest = longest_seen();
    if (!waited && last_handover_ && gap > 0 && longest > 0 && gap < 2 * longest) {
        gaps_[gap_count_ % kPaceGaps] = gap;
        ++gap_count_;
    }
    last_handover_ = moment;
}

std::int64_t LineShare::pace_us() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gap_count_ < kPaceGaps) return 0;
    std::int64_t sorted[kPaceGaps];
    std::copy(gaps_, gaps_ + kPaceGaps, sorted);
    std::nth_element(sorted, sorted + kPaceGaps / 2, sorted + kPaceGaps);
    return sorted[kPaceGaps / 2];
}

bool LineShare::free_between(std::int64_t from, std::int64_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !overlaps_booking(from, to);
}

std::int64_t LineShare::longest_seen() const {
    return seen_count_ ? *std::max_element(seen_, seen_ + std::min(seen_count_, 8)) : 0;
}
