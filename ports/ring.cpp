/*
 * Circular byte queue: put advances head, take advances tail, and fill derives the count from
 * both; allocate must succeed before bytes move.
 */
#include "port_slot.h"

#include <algorithm>
#include <cstring>

bool Ring::allocate() {
    if (!data) data = new (std::nothrow) std::uint8_t[kRingSize];
    reset();
    return data != nullptr;
}

void Ring::release() {
    delete[] data;
    data = nullptr;
    reset();
}

int Ring::fill() const {
    int d = int(head.load(std::memory_order_acquire)) - int(tail.load(std::memory_order_acquire));
    // Head has wrapped behind tail: head 2 and tail kRingSize - 3 give 5 bytes.
    return d < 0 ? d + kRingSize : d;
}

// One cell stays unused, so head == tail can only mean empty.
int Ring::put(const std::uint8_t* src, int count) {
    // Never past the bytes not yet taken: what does not fit is not stored.
    count = std::max(0, std::min(count, kRingSize - 1 - fill()));
    const int stored = count;
    int h = head.load(std::memory_order_relaxed);
    while (count > 0) {
        int n = std::min(count, kRingSize - h);
        std::memcpy(data + h, src, size_t(n));
        src += n;
        count -= n;
        h += n;
        if (h == kRingSize) h = 0;
    }
    // Stored after the copy: a reader that sees the new head also sees the bytes.
    head.store(std::uint16_t(h), std::memory_order_release);
    return stored;
}

int Ring::take(std::uint8_t* dst, int count) {
    int t = tail.load(std::memory_order_relaxed);
    int avail = fill();
    int want = std::min(count, avail);
    int left = want;
    while (left > 0) {
        int n = std::min(left, kRingSize - t);
        // A null dst discards the bytes; tail still advances.
        if (dst) {
            std::memcpy(dst, data + t, size_t(n));
            dst += n;
        }
        left -= n;
        t += n;
        if (t == kRingSize) t = 0;
    }
    // Frees the cells only once they are copied out.
    tail.store(std::uint16_t(t), std::memory_order_release);
    return want;
}
