// A port that answers from the fuzzer's bytes: what the device layer reads
// comes from the input, in order; a read past its end times out.
#include "fake_port.h"

#include "moment_wait.h"
#include "port.h"

#include <cstring>

namespace {
const std::uint8_t* input = nullptr;
size_t input_left = 0;
}  // namespace

FakeReply fake_reply;

void fake_port_feed(const std::uint8_t* data, size_t size) {
    input = data;
    input_left = size;
    fake_reply = {};
}

void port_purge(PortNumber) {}
// Nothing outlives the process here: no exchange is recorded.
void port_exchange_in_flight(PortNumber, std::int64_t) {}
void port_write(PortNumber, const void*, std::int32_t) {}
// A timed write leaves at once: the fuzzer is about replies, not moments.
int port_write_at(PortNumber, const void*, std::int32_t, std::int64_t) { return 1; }
int port_kind(PortNumber) { return Serial; }
// Time moves a millisecond with each look, so that a wait for a reply
// ends however the reads go.
std::int64_t mono_us() {
    static std::int64_t now = 0;
    return now += 1000;
}
int port_last_write_moment(PortNumber, std::int64_t* at_us, std::int32_t* spread_us) {
    if (at_us) *at_us = mono_us();
    if (spread_us) *spread_us = 0;
    return 1;
}
// Nothing beyond a reply is ever waiting: the input is read reply by reply.
int port_avail(PortNumber) { return 0; }

int port_read(PortNumber, void* dst, std::int32_t count, std::int32_t) {
    fake_reply.asked = count;
    if (count < 0 || size_t(count) > input_left) {
        input_left = 0;
        fake_reply.complete = false;
        return 0;
    }
    std::memcpy(dst, input, size_t(count));
    std::memcpy(fake_reply.bytes, input, size_t(count) < sizeof fake_reply.bytes ? size_t(count) : sizeof fake_reply.bytes);
    input += count;
    input_left -= size_t(count);
    fake_reply.complete = true;
    return 1;
}
