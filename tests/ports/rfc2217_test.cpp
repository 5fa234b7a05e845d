// The Telnet side of RFC 2217 ports: what the client sends, and what it
// makes of a server's stream however it is split.
#include "rfc2217.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using rfc2217::Bytes;
using namespace rfc2217;

struct Read {
    Bytes data, answers;
};

// Feeds `in` to a reader `step` bytes at a time (0: whole).
Read read_all(Reader& r, const Bytes& in, std::size_t step = 0) {
    Read out;
    if (step == 0) step = in.size() ? in.size() : 1;
    for (std::size_t at = 0; at < in.size(); at += step)
        r.feed(in.data() + at, int(std::min(step, in.size() - at)), out.data, out.answers);
    return out;
}
}  // namespace

TEST(Rfc2217, WhatTheClientSends) {
    const std::uint8_t data[] = {0x60, 0xFF, 0x11, 0xFF, 0xFF};
    EXPECT_EQ(escape(data, 5), (Bytes{0x60, 0xFF, 0xFF, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(opening(), (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac, kWill, 44}));
    // RFC 2217's examples: speed as four bytes, network order; framing codes.
    EXPECT_EQ(set_baud_rate(115200), (Bytes{kIac, kSb, 44, 1, 0x00, 0x01, 0xC2, 0x00, kIac, kSe}));
    EXPECT_EQ(set_baud_rate(0x00FF00FF), (Bytes{kIac, kSb, 44, 1, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, kIac, kSe}))
        << "an IAC inside a value is doubled";
    EXPECT_EQ(set_data_size(7), (Bytes{kIac, kSb, 44, 2, 7, kIac, kSe}));
    const struct {
        char parity;
        std::uint8_t code;
    } parities[] = {{'N', 1}, {'O', 2}, {'E', 3}, {'M', 4}, {'S', 5}, {'Z', 5}};
    for (const auto& p : parities) EXPECT_EQ(set_parity(p.parity)[4], p.code) << p.parity;
    EXPECT_EQ(set_stop_size(2)[4], 2);
    EXPECT_EQ(set_stop_size(1)[4], 1);
    EXPECT_EQ(set_control(kRtsOn), (Bytes{kIac, kSb, 44, 5, 11, kIac, kSe}));
    EXPECT_EQ(purge_data(kPurgeBoth), (Bytes{kIac, kSb, 44, 12, 3, kIac, kSe}));
}

// A server's stream: the line's data with the Telnet commands taken out,
// whatever the split of the bytes.
TEST(Rfc2217, TheServersStreamSplitIntoDataAndAnswers) {
    const Bytes stream = {
        0x11,  kIac, kDo,  44,                                  // takes com port control
        kIac,  kWill, 1,                                        // offers ECHO: refused
        0xFF - 1, kIac, kIac, 0x22,                             // data with a doubled IAC
        kIac,  kSb,  44,   101, 0x00, 0x00, 0x4B, 0x00, kIac, kSe,  // confirms 19200
        kIac,  kSb,  44,   102, 8, kIac, kSe,                    // 8 data bits
        kIac,  kSb,  44,   103, 1, kIac, kSe,                    // no parity
        kIac,  kSb,  44,   104, 1, kIac, kSe,                    // 1 stop bit
        kIac,  kSb,  44,   107, 0x30, kIac, kSe,                 // modem state: kept out of the data
        kIac,  241,                                             // NOP
        0x33,
    };
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
        SCOPED_TRACE("fed " + std::to_string(step) + " at a time");
        Reader r;
        const Read got = read_all(r, stream, step);
        EXPECT_EQ(got.data, (Bytes{0x11, 0xFE, 0xFF, 0x22, 0x33}));
        EXPECT_EQ(got.answers, (Bytes{kIac, kDont, 1}));
        EXPECT_TRUE(r.com_port_accepted());
        EXPECT_FALSE(r.com_port_refused());
        EXPECT_EQ(r.baud_rate(), 19200u);
        EXPECT_EQ(r.data_size(), 8);
        EXPECT_EQ(r.parity(), 1);
        EXPECT_EQ(r.stop_size(), 1);
        EXPECT_EQ(r.confirmations(), 4);
    }
}

// Each request is answered only when it changes what is agreed: the
// acknowledgements of what the client asked for get no answer, so the two
// never answer each other without end.
TEST(Rfc2217, NegotiationAnswersOnlyChanges) {
    const struct {
        const char* what;
        Bytes in, answers;
        bool accepted, refused;
    } cases[] = {
        {"the server agrees to everything", {kIac, kDo, 0, kIac, kWill, 0, kIac, kDo, 3, kIac, kWill, 3, kIac, kDo, 44}, {}, true, false},
        {"the server refuses com port control", {kIac, kDont, 44}, {kIac, kWont, 44}, false, true},
        {"refused twice: answered once", {kIac, kDont, 44, kIac, kDont, 44}, {kIac, kWont, 44}, false, true},
        {"the server will not do binary", {kIac, kWont, 0, kIac, kWont, 0}, {kIac, kDont, 0}, false, false},
        {"the server asks for an option we do not have", {kIac, kDo, 24}, {kIac, kWont, 24}, false, false},
        {"a subnegotiation of another option", {kIac, kSb, 24, 1, kIac, kSe}, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        const Read got = read_all(r, c.in);
        EXPECT_TRUE(got.data.empty());
        EXPECT_EQ(got.answers, c.answers);
        EXPECT_EQ(r.com_port_accepted(), c.accepted);
        EXPECT_EQ(r.com_port_refused(), c.refused);
    }
}

// A subnegotiation that never ends takes no more room than a short one,
// and short confirmations are not read past their end.
TEST(Rfc2217, HostileSubnegotiations) {
    Reader r;
    Bytes endless = {kIac, kSb, 44, 101};
    endless.insert(endless.end(), 100000, 0x01);
    Read got = read_all(r, endless, 4096);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(r.baud_rate(), 0u);
    got = read_all(r, {kIac, kSe, kIac, kSb, 44, 101, 0x01, kIac, kSe, 0x42});
    EXPECT_EQ(r.baud_rate(), 0u) << "a speed of one byte is no speed";
    EXPECT_EQ(got.data, Bytes{0x42});
}
