// The protocol's one-byte checksum and packed BCD.
#pragma once

#include <cstddef>
#include <cstdint>

// Start 0xFF; for each byte: XOR, then rotate left by one bit.
constexpr std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t v = 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        v = std::uint8_t(v ^ bytes[i]);
        v = std::uint8_t((v << 1) | (v >> 7));
    }
    return v;
}

constexpr std::uint8_t to_bcd(unsigned value) { return std::uint8_t((value / 10) * 16 + value % 10); }
constexpr std::uint8_t from_bcd(std::uint8_t b) { return std::uint8_t((b >> 4) * 10 + (b & 0x0F)); }
