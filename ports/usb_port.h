// USB-RS485 converter ports and the USB service thread. Internal.
#pragma once

#include "port_slot.h"

#include <atomic>
#include <cstdint>

// Failed requests in a row past which a converter is taken as gone and
// restarted at the next look for input.
constexpr std::uint32_t kUsbErrorLimit = 100;
// The speed a converter channel takes when none is given.
constexpr std::uint32_t kUsbDefaultSpeed = 4800;

extern std::atomic<std::uint8_t> usb_pause_request;
extern std::atomic<std::uint8_t> usb_service_state;

// The service thread starts at the first converter open (once) and sleeps
// while it is parked or has no converter to serve.
void usb_service_start();
void usb_service_resume();  // lowers the pause request after a converter open
// Raises the pause request and waits until no phase runs: from then on the
// thread touches no slot until the next resume.
void usb_service_park();

// "U_<serial>[_<channel>]": the converter's serial number and the 0-based
// channel (-1 and below name no channel). The name begins with "U_".
struct UsbPortName {
    std::int32_t serial = 0;
    std::int32_t channel_index = 0;
};
UsbPortName usb_port_name_parse(const char* name);

PortError usb_port_open(PortSlot& slot, const char* name);
void usb_port_close(PortSlot& slot);
PortError usb_port_set_params(PortSlot& slot, std::uint32_t speed, std::uint8_t data_bits, char parity,
                              std::uint8_t stop_bits);
// Appends a block to the transmit ring; false when the ring stays full.
bool usb_port_queue(PortSlot& slot, const std::uint8_t* bytes, int count);
// port_write_at for a converter: the service thread hands the first block
// over at at_us. 1 on time, 0 too late (nothing sent), -1 failed.
int usb_port_write_at(PortSlot& slot, const std::uint8_t* bytes, int count, std::int64_t at_us);
