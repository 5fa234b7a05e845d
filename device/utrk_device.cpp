#include "utrk_device.h"

#include "frame.h"
#include "moment_wait.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
void sleep_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
// A silent line ends a terminated reply after this many single-byte reads.
constexpr int kTerminatedReadLimit = 150;
}  // namespace

UTRKDevice::UTRKDevice(PortNumber port_number) : port(port_number) {}

void UTRKDevice::BeginFrame(std::uint8_t code, std::uint8_t to_address) {
    frame[0] = kFrameHeader;
    frame[1] = to_address;
    frame[2] = code;
    frame[3] = frame_checksum(frame, 3);
}

template <class Build>
DeviceResult UTRKDevice::Exchange(Op op, Build build, const ExchangeTiming& timing) {
    if (frame_state == 0) {
        DeviceResult refused = build();
        if (refused != Ok) return refused;
        frame_state = 1;
    }
    DeviceResult r = Transact(request_length(op), reply_length(op), timing);
    if (r == NotFinished) return r;
    frame_state = 0;
    return r;
}

DeviceResult UTRKDevice::Transact(int n, int r, const ExchangeTiming& timing) {
    const bool terminated = r == 255;
    if (terminated) r = 150;
    // Until the controller's allowance has passed, a reply may come: should
    // this program be killed meanwhile, the next one on the line waits it out.
    const std::int64_t sent_by = std::max(mono_us(), timing.send_at_us);
    port_exchange_in_flight(port, sent_by + std::int64_t(reply_allowance_ms(n, r == 254 ? 256 : r)) * 1000);
    const DeviceResult result = TransactOnce(n, r, terminated, timing);
    // A whole reply leaves nothing to come; a lost one may still come, until
    // the allowance recorded.
    if (result == Ok) port_exchange_in_flight(port, 0);
    return result;
}

DeviceResult UTRKDevice::TransactOnce(int n, int r, bool terminated, const ExchangeTiming& timing) {
    port_purge(port);
    // A frame longer than a clock write goes as its first twelve bytes, a
    // pause, and the rest.
    constexpr int kFirstPart = request_length(Op::WriteClock);
    if ((frame[2] & 0x48) == 0x40 && n > kFirstPart) {
        port_write(port, frame, kFirstPart);
        sleep_ms(50);
        port_write(port, frame + kFirstPart, n - kFirstPart);
    } else if (timing.send_at_us > 0) {
        const int sent = port_write_at(port, frame, n, timing.send_at_us);
        if (sent == 0) return kSentLate;
        if (sent < 0) return TransmitError;
    } else {
        port_write(port, frame, n);
    }

    if (terminated) {
        int held = 0, failures = 0;
        while (held < r) {
            if (!port_read(port, frame + held, 1, 300)) {
                if (++failures >= kTerminatedReadLimit) return ReplyTimeout;
                continue;
            }
            const std::uint8_t b = frame[held++];
            if (b == 0x00 || b == 0x7F) break;
        }
        frame[held] = 0x00;
        return Ok;
    }
    if (r == 254) {
        if (!port_read(port, frame, 1, 300)) return ReplyTimeout;
        const int c = frame[0];
        if (!port_read(port, frame + 1, c + 1, 3 * c + 103)) return ReplyTimeout;
        if (frame_checksum(frame, size_t(c + 1)) != frame[c + 1]) return ChecksumError;
        return nothing_more_came() ? Ok : BadReply;
    }
    if (timing.reply_window.first_byte_us > 0) return ReadInWindow(r, timing.reply_window);
    if (!port_read(port, frame, r, reply_allowance_ms(n, r))) return ReplyTimeout;
    return nothing_more_came() ? Ok : BadReply;
}

DeviceResult UTRKDevice::ReadInWindow(int r, const ReplyWindow& reply_window) {
    // The window runs from the hand-over of the request's first byte. A USB
    // converter's service thread stamps it when it takes the block: until
    // then the window has not begun, and the wait goes on in short steps.
    for (;;) {
        std::int64_t handed_over = 0;
        const bool known = port_last_write_moment(port, &handed_over, nullptr) != 0;
        const std::int64_t now = mono_us();
        const std::int64_t end = (known ? handed_over : now) + reply_window.first_byte_us;
        const int wait_ms = known ? int((end - now + 999) / 1000) : 2;
        if (port_read(port, frame, 1, std::max(wait_ms, 1))) break;
        if (known && mono_us() >= end) return ReplyTimeout;
    }
    const int rest_ms = int(std::ceil((r - 1) * reply_window.byte_ms)) + reply_window.slack_ms;
    if (r > 1 && !port_read(port, frame + 1, r - 1, rest_ms)) {
        // The reply's tail may still be on its way: let it pass, so that it
        // is not taken for the start of the next exchange's reply.
        const int quiet_ms = int(std::ceil(2 * reply_window.byte_ms)) + reply_window.slack_ms;
        std::uint8_t tail = 0;
        for (int n = 0; n < int(sizeof frame) && port_read(port, &tail, 1, quiet_ms); ++n) {
        }
        return ReplyTimeout;
    }
    return nothing_more_came() ? Ok : BadReply;
}

void UTRKDevice::LetLineSettle(std::int64_t until_us, int quiet_ms) {
    // Bounded: a line that never goes quiet (a second talker, noise) is
    // left after as many bytes as a few frames hold.
    for (int bytes = 0; bytes < 4 * int(sizeof frame); ++bytes) {
        const std::int64_t now = mono_us();
        const int wait_ms = now < until_us ? int((until_us - now + 999) / 1000) : quiet_ms;
        std::uint8_t dropped = 0;
        if (!port_read(port, &dropped, 1, std::max(wait_ms, 1)) && mono_us() >= until_us) return;
    }
}

bool UTRKDevice::nothing_more_came() {
    // A reply is as long as its command says. Bytes beyond it that are
    // already there are noise, or a second talker on the line: the reply
    // read with them is not believed. Nothing is waited for.
    return port_avail(port) == 0;
}

template <class Build>
DeviceResult UTRKDevice::StatusExchange(Op op, Build build) {
    DeviceResult r = Exchange(op, build);
    return r == Ok ? result_of_reply_code(frame[0]) : r;
}

DeviceResult UTRKDevice::SetSound(bool on) {
    return StatusExchange(Op::SetSound, [&] { BeginFrame(on ? kCmdSoundOn : kCmdSoundOff, address); return DeviceResult(Ok); });
}

DeviceResult UTRKDevice::SetServerMode(bool on) {
    return StatusExchange(Op::SetServerMode, [&] { BeginFrame(on ? kCmdServerOn : kCmdServerOff, address); return DeviceResult(Ok); });
}

DeviceResult UTRKDevice::SetOutputPolarity(bool inverse) {
    return StatusExchange(Op::SetOutputPolarity, [&] {
        BeginFrame(inverse ? kCmdPolarityInverse : kCmdPolarityDirect, address);
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::WriteChannels(std::uint8_t mask) {
    return StatusExchange(Op::WriteChannels, [&] {
        BeginFrame(command_spec(Op::WriteChannels).first_code, address);
        frame[4] = mask;
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::SetBrightness(std::uint8_t level) {
    return StatusExchange(Op::SetBrightness, [&] {
        BeginFrame(std::uint8_t(command_spec(Op::SetBrightness).first_code | (level & 0x0F)), address);
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::SetTimeZone(std::uint8_t zone) {
    // The zone is not masked: an out-of-range index reaches the code byte.
    return StatusExchange(Op::SetTimeZone, [&] {
        BeginFrame(std::uint8_t(command_spec(Op::SetTimeZone).first_code | zone), address);
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::WriteChannelOffset(std::uint8_t channel, std::uint8_t value) {
    return StatusExchange(Op::WriteChannelOffset, [&] {
        BeginFrame(std::uint8_t(command_spec(Op::WriteChannelOffset).first_code | channel), address);
        frame[4] = value;
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::SetAddress(std::uint8_t new_address) {
    DeviceResult r = StatusExchange(Op::SetAddress, [&] {
        if (new_address >= kDefaultAddress) return DeviceResult(ControllerError);
        BeginFrame(command_spec(Op::SetAddress).first_code, address);
        frame[4] = new_address;
        frame[5] = frame_checksum(&frame[4], 1);
        return DeviceResult(Ok);
    });
    if (r == Ok) address = frame[4];  // the one-byte reply left the request's byte 4 in place
    return r;
}

DeviceResult UTRKDevice::SetBaudRate(std::uint32_t speed) {
    return StatusExchange(Op::SetBaudRate, [&] {
        std::optional<std::uint8_t> code = speed_code(speed);
        if (!code) return DeviceResult(BadParameter);
        BeginFrame(command_spec(Op::SetBaudRate).first_code, address);
        frame[4] = *code;
        frame[5] = frame_checksum(&frame[4], 1);
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::ReadChannels(std::uint8_t& mask) {
    DeviceResult r = Exchange(Op::ReadChannels, [&] {
        BeginFrame(command_spec(Op::ReadChannels).first_code, address);
        return DeviceResult(Ok);
    });
    if (r != Ok) return r;
    if (frame[1] == 0) {
        mask = frame[0];
        return Ok;
    }
    // An error flag with the value 0 or 1 would read as NotFinished (and be
    // sent again for ever) or as Ok without a mask: it is a bad reply.
    if (frame[0] <= 1) return BadReply;
    return DeviceResult(frame[0]);
}

DeviceResult UTRKDevice::ReadEepromCell(std::uint8_t cell, std::uint8_t& value) {
    DeviceResult r = Exchange(Op::ReadEepromCell, [&] {
        BeginFrame(command_spec(Op::ReadEepromCell).first_code, address);
        frame[4] = cell;
        return DeviceResult(Ok);
    });
    if (r == Ok) value = frame[0];
    return r;
}

DeviceResult UTRKDevice::ReadChannelOffset(std::uint8_t channel, std::uint8_t out[2]) {
    DeviceResult r = Exchange(Op::ReadChannelOffset, [&] {
        BeginFrame(std::uint8_t(command_spec(Op::ReadChannelOffset).first_code | channel), address);
        return DeviceResult(Ok);
    });
    if (r == Ok) {
        out[0] = frame[0];
        out[1] = frame[1];
    }
    return r;
}

DeviceResult UTRKDevice::ReadClockRaw(std::uint8_t out[7], const ExchangeTiming& timing) {
    DeviceResult r = Exchange(Op::ReadClock, [&] {
        BeginFrame(command_spec(Op::ReadClock).first_code, address);
        return DeviceResult(Ok);
    }, timing);
    if (r != Ok) return r;
    if (frame_checksum(frame, 7) != frame[7]) return ChecksumError;
    std::memcpy(out, frame, 7);
    return Ok;
}

DeviceResult UTRKDevice::ReadClock(ClockTime& out) { return ReadClockTimed(out, {}); }

DeviceResult UTRKDevice::ReadClockTimed(ClockTime& out, const ExchangeTiming& timing) {
    std::uint8_t raw[7];
    DeviceResult r = ReadClockRaw(raw, timing);
    if (r != Ok) return r;
    out.hour = from_bcd(raw[0]);
    out.minute = from_bcd(raw[1]);
    out.second = from_bcd(raw[2]);
    out.day_of_week = raw[3];
    out.day = from_bcd(raw[4]);
    out.month = from_bcd(raw[5]);
    out.year = std::uint16_t(2000 + from_bcd(raw[6]));
    return Ok;
}

DeviceResult UTRKDevice::ReadIdentity(std::uint8_t out[3], std::uint8_t to_address) {
    return ReadIdentityTimed(out, to_address, {});
}

DeviceResult UTRKDevice::ReadIdentityTimed(std::uint8_t out[3], std::uint8_t to_address, const ExchangeTiming& timing) {
    DeviceResult r = Exchange(Op::ReadIdentity, [&] {
        BeginFrame(command_spec(Op::ReadIdentity).first_code, to_address ? to_address : default_address);
        return DeviceResult(Ok);
    }, timing);
    if (r != Ok) return r;
    if (frame_checksum(frame, 3) != frame[3]) return ChecksumError;
    address = frame[0];
    std::memcpy(out, frame, 3);
    identity_info = frame[2];
    return Ok;
}

void UTRKDevice::BuildClockFrame(const ClockTime& t) {
    BeginFrame(command_spec(Op::WriteClock).first_code, address);
    frame[4] = to_bcd(t.hour);
    frame[5] = to_bcd(t.minute);
    frame[6] = to_bcd(t.second);
    frame[7] = t.day_of_week;
    frame[8] = to_bcd(t.day);
    frame[9] = to_bcd(t.month);
    frame[10] = to_bcd(t.year % 100);
    frame[11] = frame_checksum(&frame[4], 7);
}

DeviceResult UTRKDevice::WriteClock(const ClockTime& time) {
    sleep_ms(write_clock_quiet_ms);
    BuildClockFrame(time);
    DeviceResult r = Transact(request_length(Op::WriteClock), reply_length(Op::WriteClock));
    if (r == NotFinished) return r;
    frame_state = 0;
    return r == Ok ? result_of_reply_code(frame[0]) : r;
}

DeviceResult UTRKDevice::SendSignedValue(std::int32_t value) {
    return StatusExchange(Op::SendSignedValue, [&] {
        BeginFrame(command_spec(Op::SendSignedValue).first_code, address);
        std::int64_t v = value;
        frame[4] = v < 0 ? 0xFF : 0x00;
        frame[5] = to_bcd(unsigned(std::llabs(v) & 0xFFFFFFFF));
        std::memset(&frame[6], 0, 5);
        frame[11] = frame_checksum(&frame[4], 7);
        return DeviceResult(Ok);
    });
}

DeviceResult UTRKDevice::IsBusy() { return frame_state != 0 ? 1 : 0; }
