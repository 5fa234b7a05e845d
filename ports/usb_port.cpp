#include "usb_port.h"
#include "usb_binding.h"
std::atomic<std::uint8_t> usb_pause_request{2};
std::atomic<std::uint8_t> usb_service_state{0};
int usb_library_load() { return 1; }
void usb_service_start() {}
void usb_service_resume() {}
void usb_service_park() {}
PortError usb_port_open(PortSlot&, const char*) { return -1; }
void usb_port_close(PortSlot&) {}
PortError usb_port_set_params(PortSlot&, std::uint32_t, std::uint8_t, char, std::uint8_t) { return 4; }
bool usb_port_queue(PortSlot&, const std::uint8_t*, int) { return false; }
void usb_port_recover(PortNumber) {}
