/*
 * Builds the Telnet bytes a serial server's client sends, and takes apart the stream that comes
 * back. The building functions keep no state: each setting becomes a value that subnegotiation()
 * escapes and frames. Reader::feed walks the input one byte at a time and keeps its place between
 * calls, so a sequence may be split anywhere. Plain bytes go to the caller's data, replies to
 * option requests go to answers, which the caller has to send, and confirmed settings stay in the
 * Reader. Agreements and half-read sequences carry over, so each new connection needs a fresh
 * Reader.
 */
#include "rfc2217.h"

namespace rfc2217 {
namespace {
void put_escaped(Bytes& out, std::uint8_t b) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
}
}  // namespace

Bytes escape(const std::uint8_t* data, int count) {
    Bytes out;
    // Room for a few doubled bytes; with more of them the vector simply grows.
    out.reserve(std::size_t(count) + 4);
    for (int i = 0; i < count; ++i) put_escaped(out, data[i]);
    return out;
}

Bytes opening() {
    return {kIac, kWill, kBinary, kIac, kDo,   kBinary,         kIac, kWill, kSuppressGoAhead,
            kIac, kDo,   kSuppressGoAhead, kIac, kWill, kComPort};
}

Bytes subnegotiation(Command command, const Bytes& value) {
    Bytes out{kIac, kSb, kComPort, std::uint8_t(command)};
    // Only the value is escaped: a 255 in it would otherwise read as the start of a command and
    // could end the frame early.
    for (std::uint8_t b : value) put_escaped(out, b);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

Bytes set_baud_rate(std::uint32_t speed) {
    // High byte first, as the option requires. 9600 is 0x2580, so the value is 0, 0, 37, 128 and
    // the whole frame 255 250 44 1 0 0 37 128 255 240.
    return subnegotiation(SetBaudRate, {std::uint8_t(speed >> 24), std::uint8_t(speed >> 16), std::uint8_t(speed >> 8),
                                        std::uint8_t(speed)});
}

Bytes set_data_size(std::uint8_t bits) { return subnegotiation(SetDataSize, {bits}); }

Bytes set_parity(char parity) {
    std::uint8_t v = 1;  // NONE
    switch (parity) {
        case 'O': v = 2; break;
        case 'E': v = 3; break;
        case 'M': v = 4; break;
        case 'S':
        case 'Z': v = 5; break;
        default: break;
    }
    return subnegotiation(SetParity, {v});
}

// 1 is one stop bit, 2 two (3 would be one and a half).
Bytes set_stop_size(std::uint8_t stop_bits) { return subnegotiation(SetStopSize, {std::uint8_t(stop_bits == 2 ? 2 : 1)}); }

Bytes set_control(std::uint8_t value) { return subnegotiation(SetControl, {value}); }

Bytes purge_data(std::uint8_t value) { return subnegotiation(PurgeData, {value}); }

void Reader::feed(const std::uint8_t* in, int count, Bytes& data, Bytes& answers) {
    // Starts from what opening() offers and asks for, so the server's agreement to those options
    // needs no answer. The two must be changed together. Com port control is in we_will_ alone,
    // since only the client offers it.
    if (!started_) {
        we_will_.set(kBinary).set(kSuppressGoAhead).set(kComPort);
        we_do_.set(kBinary).set(kSuppressGoAhead);
        started_ = true;
    }
    for (int i = 0; i < count; ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                if (b == kIac) {
                    data.push_back(kIac);
                    state_ = State::Data;
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    state_ = State::Option;
                } else if (b == kSb) {
                    sub_.clear();
                    sub_overflow_ = false;
                    state_ = State::Sub;
                } else {
                    state_ = State::Data;  // NOP, GA, a stray SE and the like carry nothing here
                }
                break;
            case State::Option:
                // The verb was kept in verb_ because the option code may arrive in a later call.
                option(verb_, b, answers);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == kIac)
                    state_ = State::SubIac;
                else
                    keep_sub(b);
                break;
            case State::SubIac:
                if (b == kSe) {
                    subnegotiation_done();
                    state_ = State::Data;
                } else {
                    keep_sub(b);  // IAC IAC inside: one IAC
                    // After IAC, a byte other than SE or a second IAC abandons the subnegotiation:
                    // reading returns to plain data without subnegotiation_done, and the next SB
                    // clears what was gathered.
                    state_ = b == kIac ? State::Sub : State::Data;
                }
                break;
        }
    }
}

void Reader::option(std::uint8_t verb, std::uint8_t code, Bytes& answers) {
    // Each request is answered only when it changes what is agreed, so that
    // two parties never answer each other without end (RFC 854).
    switch (verb) {
        case kDo:
            if (code == kComPort) com_port_ = Agreed::Yes;
            // An option still in we_will_ was already offered by opening(), so DO merely confirms
            // it and gets no reply; others are refused.
            if (!we_will_.test(code)) answers.insert(answers.end(), {kIac, kWont, code});
            break;
        case kDont:
            if (code == kComPort) com_port_ = Agreed::No;
            if (we_will_.test(code)) {
                // Clearing the bit makes a repeated DONT pass without an answer.
                we_will_.reset(code);
                answers.insert(answers.end(), {kIac, kWont, code});
            }
            break;
        case kWill:
            if (!we_do_.test(code)) answers.insert(answers.end(), {kIac, kDont, code});
            break;
        case kWont:
            if (we_do_.test(code)) {
                we_do_.reset(code);
                answers.insert(answers.end(), {kIac, kDont, code});
            }
            break;
        default: break;
    }
}

void Reader::keep_sub(std::uint8_t b) {
    // Longer than any the option has: not one of its answers, and dropped
    // whole rather than read cut short.
    if (sub_.size() < kSubMax)
        sub_.push_back(b);
    else
        sub_overflow_ = true;
}

void Reader::subnegotiation_done() {
    // The shortest usable content is the option code and a command; without both, sub_[1] could
    // not be read.
    if (sub_overflow_ || sub_.size() < 2 || sub_[0] != kComPort) return;
    const std::uint8_t command = sub_[1];
    const std::size_t n = sub_.size() - 2;
    const std::uint8_t* v = sub_.data() + 2;
    switch (command) {
        case kServerAnswer + SetBaudRate:
            // Short answers are ignored and leave the earlier value and the count as they were.
            // The content 44 101 0 0 37 128 has n = 4 and gives a rate of 9600.
            if (n >= 4) {
                baud_rate_ = std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 | std::uint32_t(v[2]) << 8 | v[3];
                ++confirmations_;
            }
            break;
        case kServerAnswer + SetDataSize:
            if (n >= 1) data_size_ = v[0], ++confirmations_;
            break;
        case kServerAnswer + SetParity:
            if (n >= 1) parity_ = v[0], ++confirmations_;
            break;
        case kServerAnswer + SetStopSize:
            if (n >= 1) stop_size_ = v[0], ++confirmations_;
            break;
        default: break;  // control, line and modem state, purge: nothing to keep
    }
}
}  // namespace rfc2217
