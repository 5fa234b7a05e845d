// Moving bytes through an open port: counted reads with a time-out, writes,
// purges and the receive ring, the same for every transport; what differs is
// in each transport's row.
#include "moment_wait.h"
#include "port_slot.h"
#include "ticks.h"
#include "traffic_log.h"
#include "transport.h"

#include <chrono>
#include <thread>
#include <vector>

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The clock is read on construction, so the object has to be made right before the bytes are
// handed over, and done() called right after.
WriteStamp::WriteStamp(PortSlot& s) : slot(s), before(mono_us()) {}

void WriteStamp::done() {
    // The spread goes first and the moment last, with release order: a reader that sees the new
    // moment in port_last_write_moment also sees a spread no older than it.
    slot.write_spread_us.store(std::int32_t(mono_us() - before), std::memory_order_relaxed);
    slot.write_moment_us.store(before, std::memory_order_release);
}

// Returns as soon as the fill changes, else after ms sleeps of a millisecond. Something else must
// fill the ring meanwhile, as nothing here pumps it.
void wait_for_ring(PortSlot& s, int ms) {
    const int before = s.rx.fill();
    for (int i = 0; i < ms && s.rx.fill() == before; ++i) sleep_ms(1);
}

// All or nothing: on a time-out 0 is returned and what has come so far stays in the ring for the
// next read.
int read_through_ring(PortSlot& s, std::uint8_t* dst, int count, int timeout_ms) {
    const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(timeout_ms);
    const Transport& t = transport_of(s);
    for (;;) {
        // port_avail also moves the link on and pumps the transport, so this call is what brings
        // new bytes in on each turn.
        if (port_avail(s.number) >= count) {
            port_read_nowait(s.number, dst, count);
            return 1;
        }
        t.wait(s, 10);
        // Tested after the wait, so even a time-out of 0 gets one look at the ring and one wait.
        if (deadline_passed(deadline)) return 0;
    }
}

namespace {
// Moves the link on and pulls in what the transport holds.
void refresh(const Transport& t, PortSlot& s) {
    if (t.advance) t.advance(s);
    if (t.pump) t.pump(s);
}
}  // namespace

int port_read_nowait(PortNumber number, void* dst, std::int32_t count) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return 0;
    const Transport& t = transport_of(*s);
    if (!t.moves_bytes) return 0;
    refresh(t, *s);
    // With fewer bytes than asked for, nothing is taken and dst is left alone.
    if (s->rx.fill() < count) return 0;
    auto* out = static_cast<std::uint8_t*>(dst);
    s->rx.take(out, count);
    log_receive(number, out, count);
    return 1;
}

int port_avail(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const Transport& t = transport_of(*s);
    if (!t.moves_bytes) return 0;
    const Transport* opened = s->opened_as;
    // A port found unhealthy reports no bytes, even if the ring still holds some.
    if (opened && opened->healthy && !opened->healthy(*s)) return 0;
    refresh(t, *s);
    return s->rx.fill();
}

int port_read(PortNumber number, void* dst, std::int32_t count, std::int32_t timeout_ms) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return 0;
    const Transport& t = transport_of(*s);
    if (!t.moves_bytes) return 0;
    auto* out = static_cast<std::uint8_t*>(dst);

    // Bytes already in the ring go out first, to keep their order. With 3 of 8 there, those 3 are
    // logged here and the transport is asked for 5 more, to be put at dst + 3.
    const int taken = s->rx.take(out, count);
    if (taken > 0) {
        log_receive(number, out, taken);
        if (taken == count) return 1;
        out += taken;
        count -= taken;
    }
    return t.read(*s, out, count, timeout_ms);
}

// Gives -1 for a bad port or count, 0 when the moment was missed, and 1 once the bytes were handed
// to port_write, which itself reports no result. A transport with its own write_at answers for
// itself.
int port_write_at(PortNumber number, const void* src, std::int32_t count, std::int64_t at_us) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return -1;
    const Transport& t = transport_of(*s);
    if (t.write_at) return t.write_at(*s, static_cast<const std::uint8_t*>(src), count, at_us);
    // The bytes leave when written; nothing is sent when the moment could
    // not be kept.
    const UrgentScope urgent;
    if (wait_for_moment_us(at_us) > kWriteAtLateUs) return 0;
    port_write(number, src, count);
    return 1;
}

int port_last_write_moment(PortNumber number, std::int64_t* at_us, std::int32_t* spread_us) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const std::int64_t at = s->write_moment_us.load(std::memory_order_acquire);
    // 0 stands for no write stamped yet; the caller's variables are then not touched.
    if (at == 0) return 0;
    if (at_us) *at_us = at;
    if (spread_us) *spread_us = s->write_spread_us.load(std::memory_order_relaxed);
    return 1;
}

void port_write(PortNumber number, const void* src, std::int32_t count) {
    PortSlot* s = port_slot(number);
    if (!s || count < 0) return;
    const Transport& t = transport_of(*s);
    if (!t.moves_bytes) {
        // Nothing is sent, but the write is stamped, so port_last_write_moment has an answer on
        // such a port too.
        WriteStamp(*s).done();
        return;
    }
    t.write(*s, static_cast<const std::uint8_t*>(src), count);
}

int port_tx_empty(PortNumber number) {
    PortSlot* s = port_slot(number);
    // A missing port counts as empty, so a caller waiting for the output to drain does not wait
    // forever.
    if (!s) return 1;
    const Transport& t = transport_of(*s);
    return t.tx_empty ? t.tx_empty(*s) : 1;
}

void port_purge(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return;
    const Transport& t = transport_of(*s);
    if (!t.moves_bytes) return;
    // The link is moved on and late bytes are gathered before the count, so that they are purged
    // as well.
    if (t.advance) t.advance(*s);
    if (t.gather_late) t.gather_late(*s);

    const int n = s->rx.fill();
    if (n != 0) {
        const std::uint32_t mask = log_port_mask.load(std::memory_order_relaxed);
        if (mask != 0) {
            std::vector<std::uint8_t> buf(static_cast<size_t>(n));
            // Logging is off during the read, or port_read_nowait would log the bytes as received;
            // log_purge then enters them as purged.
            log_port_mask.store(0, std::memory_order_relaxed);
            port_read_nowait(number, buf.data(), n);
            log_port_mask.store(mask, std::memory_order_relaxed);
            log_purge(number, buf.data(), n);
        }
        // Needed after the read as well: that read pumps the transport, and what came in beyond
        // the n bytes must go too.
        s->rx.drop_all();
    }
    if (t.drop_queued) t.drop_queued(*s);
}

int port_link_up(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const Transport& t = transport_of(*s);
    // A transport without a link counts as up; port_has_link tells the two cases apart.
    return t.link_up ? t.link_up(*s) : 1;
}

int port_link_failure(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return 0;
    const Transport& t = transport_of(*s);
    return t.link_failure ? t.link_failure(*s) : 0;
}

bool port_has_link(PortNumber number) {
    PortSlot* s = port_slot(number);
    return s && transport_of(*s).link_up != nullptr;
}

void port_wait(PortNumber number, int ms) {
    PortSlot* s = port_slot(number);
    if (!s || ms <= 0) return;
    transport_of(*s).wait(*s, ms);
}
