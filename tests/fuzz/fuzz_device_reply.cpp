// Any reply bytes into every operation of the device class: no crash, and Ok
// only for a reply that is valid for the operation.
#include "fake_port.h"
#include "frame.h"
#include "utrk_device.h"

#include <cstdlib>

namespace {
// Aborting is how a broken check reaches the fuzzer: it ends the process, and the input at hand is
// kept as the failing one.
void require(bool valid) {
    if (!valid) std::abort();  // Ok for a reply that is not
}

// Judges the last read alone, as the fake port recorded it: one byte asked for, delivered, and
// zero.
bool status_done() { return fake_reply.complete && fake_reply.asked == 1 && fake_reply.bytes[0] == 0x00; }
}  // namespace

// Byte 0 picks the operation, byte 1 its argument, and the rest is what the device replies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Without both leading bytes, size - 2 below would wrap round to a huge length.
    if (size < 2) return 0;
    RunningTable dev(1);
    dev.address = 17;
    dev.write_clock_quiet_ms = 0;
    const std::uint8_t op = data[0], arg = data[1];
    // Feeding also clears fake_reply, so a reply recorded for the previous input cannot satisfy a
    // check here.
    fake_port_feed(data + 2, size - 2);
    DeviceResult r = Ok;
    // The remainder runs 0 to 16, so a first byte of 20 gives 3, WriteChannels; 16 falls to
    // default.
    switch (op % 17) {
        case 0: r = dev.SetSound(arg & 1); break;
        case 1: r = dev.SetServerMode(arg & 1); break;
        case 2: r = dev.SetOutputPolarity(arg & 1); break;
        case 3: r = dev.WriteChannels(arg); break;
        case 4: r = dev.SetBrightness(arg & 15); break;
        case 5: r = dev.SetTimeZone(arg & 15); break;
        // One byte yields both arguments: 100 gives 100 % 9 = 1 and 100 / 9 % 24 = 11.
        case 6: r = dev.WriteChannelOffset(std::uint8_t(arg % 9), std::uint8_t(arg / 9 % 24)); break;
        case 7: r = dev.SetAddress(arg); break;
        case 8: r = dev.SetBaudRate(arg < 128 ? 4800 : 9600); break;
        case 9: r = dev.SendSignedValue(int(arg) - 128); break;
        case 10: {
            ClockTime t{3, 5, 3, 2024, 9, 7, 3};
            r = dev.WriteClock(t);
            break;
        }
        // The reading cases return by themselves, since their replies are longer than a status
        // byte or carry data in it.
        case 11: {
            std::uint8_t mask = 0;
            r = dev.ReadChannels(mask);
            if (r == Ok) require(fake_reply.complete && fake_reply.bytes[1] == 0 && mask == fake_reply.bytes[0]);
            return 0;
        }
        case 12: {
            std::uint8_t v = 0;
            r = dev.ReadEepromCell(arg & 31, v);
            if (r == Ok) require(fake_reply.complete && v == fake_reply.bytes[0]);
            return 0;
        }
        case 13: {
            std::uint8_t out[2] = {};
            r = dev.ReadChannelOffset(std::uint8_t(1 + arg % 8), out);
            if (r == Ok) require(fake_reply.complete && fake_reply.asked == 2);
            return 0;
        }
        case 14: {
            ClockTime t{};
            r = dev.ReadClock(t);
            // The eighth byte must be the checksum of the seven before it; fake_reply.bytes holds
            // just these eight.
            if (r == Ok) require(fake_reply.complete && frame_checksum(fake_reply.bytes, 7) == fake_reply.bytes[7]);
            return 0;
        }
        case 15: {
            std::uint8_t id[3] = {};
            r = dev.ReadIdentity(id, arg);
            if (r == Ok) require(fake_reply.complete && frame_checksum(fake_reply.bytes, 3) == fake_reply.bytes[3]);
            return 0;
        }
        default: {
            std::uint8_t raw[7] = {};
            r = dev.ReadClockRaw(raw);
            if (r == Ok) require(fake_reply.complete && frame_checksum(fake_reply.bytes, 7) == fake_reply.bytes[7]);
            return 0;
        }
    }
    // Every other operation answers with one status byte.
    if (r == Ok) require(status_done());
    // A result other than Ok passes unchecked, whatever the reply was.
    return 0;
}
