// The libusb 0.1 interface, loaded at run time (never linked), so that the
// programs run without it and then simply have no USB ports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usb0 {
// The library's records as its C interface lays them out (x86-64, Linux:
// paths of PATH_MAX + 1 characters). Only the fields used here are named.
constexpr std::size_t kPathMax = 4097;

struct DeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
} __attribute__((packed));

struct Bus;
struct Device {
    Device* next;
    Device* prev;
    char filename[kPathMax];
    Bus* bus;
    DeviceDescriptor descriptor;
    void* config;
    void* dev;
    std::uint8_t devnum;
    unsigned char num_children;
    Device** children;
};

struct Bus {
    Bus* next;
    Bus* prev;
    char dirname[kPathMax];
    Device* devices;
    std::uint32_t location;
    Device* root_dev;
};

struct Handle;  // opaque usb_dev_handle
}  // namespace usb0

// Loads the library at the first call (later calls return at once); 1 always.
int usb_library_load();
bool usb_library_loaded();
bool usb_library_present();  // the file was found and opened

// Guards: call the entry point, or return the fixed result when it is missing.
usb0::Handle* usb_open_g(usb0::Device* dev);
int usb_close_g(usb0::Handle* h);
int usb_get_string_simple_g(usb0::Handle* h, int index, char* buf, std::size_t size);
int usb_control_msg_g(usb0::Handle* h, int type, int request, int value, int index, char* bytes, int size,
                      int timeout);
int usb_reset_ex_g(usb0::Handle* h, unsigned int reset_type);
int usb_find_busses_g();
int usb_find_devices_g();
usb0::Bus* usb_get_busses_g();

// Reads string descriptor `index` as 8-bit text (zero-terminated in buf);
// the number of characters, or a negative library result.
int usb_read_string(usb0::Handle* h, int index, char* buf, int size);

// The text of a string descriptor of `received` bytes: one character per
// 16-bit unit after the header, '?' where the high byte is not 0.
int usb_string_from_descriptor(const unsigned char* reply, int received, char* buf, int size);

// The names of the entry points, in the order they are resolved.
extern const char* const kUsbEntryNames[36];
// The resolved address of entry point i (for tests).
void* usb_entry(int i);
