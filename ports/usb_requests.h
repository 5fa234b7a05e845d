// The vendor requests that the maker's USB devices understand.
#pragma once

#include <cstdint>

constexpr std::uint16_t kUsbVendorId = 0x16C0;
constexpr int kUsbTimeoutMs = 1000;
constexpr int kUsbIn = 0xC0;   // vendor, device to host
constexpr int kUsbOut = 0x40;  // vendor, host to device

enum UsbRequest : int {
    USB_REQ_DEVICE_INFO = 0x20,  // 8 bytes: serial number, crystal frequency (LE)
    USB_REQ_RX_COUNT = 0x21,     // value: channel; 1 byte: bytes waiting
    USB_REQ_RX_DATA = 0x22,      // value: n * 256 + channel; n bytes
    USB_REQ_PORT_COUNT = 0x23,   // 1 byte: channels
    USB_REQ_SET_DIVISOR = 0x24,  // value: channel; index: divisor
    USB_REQ_SET_FORMAT = 0x25,   // value: channel; index: format bits
    USB_REQ_TX_BASE = 0x30,      // + channel, + 8/4/2 for 2/3/4 bytes
};

// Request code of a transmit request for 1 to 4 bytes on a channel.
constexpr int usb_tx_request(int channel, int bytes) {
    constexpr int size_flag[5] = {0, 0, 8, 4, 2};
    return USB_REQ_TX_BASE + (channel & 1) + size_flag[bytes];
}

// How many bytes a transmit request code carries (0: not a transmit request).
constexpr int usb_tx_bytes(int request) {
    if (request < USB_REQ_TX_BASE || request > USB_REQ_TX_BASE + 0x0B) return 0;
    switch ((request - USB_REQ_TX_BASE) & 0x0E) {
        case 0: return 1;
        case 8: return 2;
        case 4: return 3;
        case 2: return 4;
        default: return 0;
    }
}

// Speed divisor of a UART that samples each bit 16 times (0 means 4800 baud);
// the request carries its low 16 bits.
// Whether the crystal can make the speed: a divisor of 1 to 65536 (stored
// less one in 16 bits); a speed outside that would wrap the divisor.
constexpr bool usb_speed_possible(std::uint32_t crystal_hz, std::uint32_t speed) {
    if (speed == 0) speed = 4800;
    const std::uint32_t quotient = crystal_hz / 16 / speed;
    return quotient >= 1 && quotient <= 65536;
}

constexpr std::uint16_t usb_divisor(std::uint32_t crystal_hz, std::uint32_t speed) {
    if (speed == 0) speed = 4800;
    return std::uint16_t(crystal_hz / 16 / speed - 1);
}

// Frame format bits: 0x01 seven data bits; parity E 0x02, O 0x04, M 0x06,
// S or Z 0x08; 0x10 two stop bits.
constexpr std::uint8_t usb_format_bits(std::uint8_t data_bits, char parity, std::uint8_t stop_bits) {
    std::uint8_t bits = data_bits == 7 ? 0x01 : 0x00;
    switch (parity) {
        case 'E': bits |= 0x02; break;
        case 'O': bits |= 0x04; break;
        case 'M': bits |= 0x06; break;
        case 'S':
        case 'Z': bits |= 0x08; break;
        default: break;
    }
    if (stop_bits == 2) bits |= 0x10;
    return bits;
}

#ifndef CLOCK_USB_MANUFACTURER
#define CLOCK_USB_MANUFACTURER "Master Clock Devices"
#endif
// The manufacturer string the maker's devices report.
constexpr const char kUsbManufacturer[] = CLOCK_USB_MANUFACTURER;
