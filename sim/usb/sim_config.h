// What the simulated converter library simulates, from CLOCK_SIM_USB:
//   devices separated by ';', each a list of key=value separated by ','
//   serial=705 channels=1 crystal=16000000 vendor=0x16C0
//   manufacturer=... product=USB-RS485 strings=1 info=1 plugged=1
//   line=4800-8N1           the line behind the channels
//   paced=1 txbuf=16        bytes at the line's pace behind a UART buffer of 16
//   ch1=builtin[:ADDRESS] | pty:/dev/pts/N | tcp:127.0.0.1:PORT   (ch2 likewise)
// Unset or empty: one converter with the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimChannelConfig {
    std::string kind = "builtin";  // builtin, pty, tcp
    std::string target;            // device path, or host:port
    int address = 17;              // of the built-in controller
};

struct SimDeviceConfig {
    std::uint32_t serial = 705;
    int channels = 1;
    std::uint32_t crystal = 16000000;
    std::uint16_t vendor = 0x16C0;
    std::string manufacturer;
    std::string product = "USB-RS485";
    bool strings = true;  // usb_get_string_simple answers
    bool info = true;     // the device-information request answers
    bool plugged = true;
    std::uint32_t line_baud = 4800;
    std::uint8_t line_format = 0;  // format bits of the line behind the channels
    // The channels' UARTs: bytes leave at the line's pace from a transmit
    // buffer of tx_buffer bytes (a request waits while it is full), and the
    // controller's replies arrive at the same pace. paced=0: all at once.
    bool paced = true;
    int tx_buffer = 16;
    SimChannelConfig channel[2];
};

// Parses the variable; on a bad entry, error says what is wrong.
std::vector<SimDeviceConfig> sim_usb_parse(const std::string& text, std::string& error);
