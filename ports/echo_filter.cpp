// The echo of our own requests on a two-wire line, told apart from the reply
// by its bytes rather than by its count alone.
#include "port_slot.h"

#include <cstring>

void echo_forget(PortSlot& s) {
    s.echo_skip = 0;
    s.echo_at = 0;
}

void echo_expect(PortSlot& s, const std::uint8_t* sent, int count) {
    if (count <= 0) return;
    if (count >= kEchoMax) {  // only the newest bytes can still be matched
        sent += count - kEchoMax;
        count = kEchoMax;
        s.echo_skip = 0;
    }
    std::uint32_t keep = s.echo_skip;
    if (keep + std::uint32_t(count) > std::uint32_t(kEchoMax)) keep = std::uint32_t(kEchoMax - count);
    // The oldest expected bytes give way; what is kept moves to the front.
    std::memmove(s.echo_sent, s.echo_sent + s.echo_at + (s.echo_skip - keep), keep);
    std::memcpy(s.echo_sent + keep, sent, size_t(count));
    s.echo_at = 0;
    s.echo_skip = keep + std::uint32_t(count);
}

int echo_strip(PortSlot& s, const std::uint8_t* buf, int count) {
    int i = 0;
    while (i < count && s.echo_skip > 0) {
        if (buf[i] != s.echo_sent[s.echo_at]) {
            echo_forget(s);  // the line does not echo (or no more): the reply begins
            break;
        }
        ++i;
        ++s.echo_at;
        if (--s.echo_skip == 0) s.echo_at = 0;
    }
    return i;
}
