// The controller's command set: codes, data lengths and reply lengths. The
// device classes build their frames from it and the simulator parses by it.
#pragma once

#include <cstdint>
#include <optional>

enum class Op : std::uint8_t {
    SetSound,
    SetServerMode,
    SetOutputPolarity,
    SetAddress,
    ReadIdentity,
    WriteChannels,
    SetBaudRate,
    ReadChannels,
    ReadEepromCell,
    SetBrightness,
    WriteClock,
    ReadClock,
    SendSignedValue,
    SetTimeZone,
    WriteChannelOffset,
    ReadChannelOffset,
};

struct CommandSpec {
    Op op;
    std::uint8_t first_code;  // the codes the operation may carry
    std::uint8_t last_code;
    std::uint8_t data_bytes;  // after the 4-byte header
    std::uint8_t reply_bytes;
};

constexpr std::uint8_t kFrameHeader = 0x60;
constexpr std::uint8_t kDefaultAddress = 240;

// Codes of the two-valued commands.
constexpr std::uint8_t kCmdSoundOff = 0x10, kCmdSoundOn = 0x11;
constexpr std::uint8_t kCmdServerOn = 0x12, kCmdServerOff = 0x13;
constexpr std::uint8_t kCmdPolarityDirect = 0x14, kCmdPolarityInverse = 0x15;

constexpr CommandSpec kCommands[] = {
    {Op::SetSound, 0x10, 0x11, 0, 1},
    {Op::SetServerMode, 0x12, 0x13, 0, 1},
    {Op::SetOutputPolarity, 0x14, 0x15, 0, 1},
    {Op::SetAddress, 0x20, 0x20, 2, 1},          // new address, its checksum
    {Op::ReadIdentity, 0x21, 0x21, 0, 4},        // three bytes, their checksum
    {Op::WriteChannels, 0x30, 0x30, 1, 1},       // channel mask
    {Op::SetBaudRate, 0x30, 0x30, 2, 1},         // speed code, its checksum
    {Op::ReadChannels, 0x31, 0x31, 0, 2},        // mask, error flag
    {Op::ReadEepromCell, 0x40, 0x40, 1, 2},      // cell number
    {Op::SetBrightness, 0x50, 0x5F, 0, 1},       // low nibble: level
    {Op::WriteClock, 0x60, 0x60, 8, 1},          // seven clock bytes, checksum
    {Op::ReadClock, 0x61, 0x61, 0, 8},           // seven clock bytes, checksum
    {Op::SendSignedValue, 0x62, 0x62, 8, 1},     // sign, magnitude, five zeros, checksum
    {Op::SetTimeZone, 0x70, 0x7F, 0, 1},         // low nibble: zone
    {Op::WriteChannelOffset, 0xC0, 0xCF, 1, 1},  // low nibble: channel; offset
    {Op::ReadChannelOffset, 0xD0, 0xD8, 0, 2},   // low nibble: channel
};

constexpr const CommandSpec& command_spec(Op op) {
    for (const CommandSpec& c : kCommands)
        if (c.op == op) return c;
    return kCommands[0];
}

constexpr int request_length(Op op) { return 4 + command_spec(op).data_bytes; }
constexpr int reply_length(Op op) { return command_spec(op).reply_bytes; }

// How long a controller may take over an exchange of `request_bytes` out and
// `reply_bytes` back: 3 ms a byte and 300 ms to turn round. A reply later
// than this is no reply; a line is quiet again only after it.
constexpr int reply_allowance_ms(int request_bytes, int reply_bytes) { return 3 * (request_bytes + reply_bytes) + 300; }
constexpr int reply_allowance_ms(Op op) { return reply_allowance_ms(request_length(op), reply_length(op)); }

// Speed codes of SetBaudRate.
struct SpeedCode {
    std::uint32_t baud;
    std::uint8_t code;
};
constexpr SpeedCode kSpeedCodes[] = {{38400, 0}, {19200, 1}, {9600, 2}, {4800, 3}, {1200, 4}};

constexpr std::optional<std::uint8_t> speed_code(std::uint32_t baud) {
    for (const SpeedCode& s : kSpeedCodes)
        if (s.baud == baud) return s.code;
    return std::nullopt;
}
