// Our declarations of the libusb 0.1 records against the library's own header.
#include <usb.h>

#include "usb_binding.h"

#include <gtest/gtest.h>

#include <cstddef>

// The build stops here if a record's size, or the offset of a field listed, differs between usb0
// and usb.h: a pointer handed out by the library would otherwise be read at the wrong bytes. The
// test below then pins absolute figures for the two larger records.
static_assert(sizeof(usb0::DeviceDescriptor) == sizeof(usb_device_descriptor));
static_assert(sizeof(usb0::DeviceDescriptor) == 18);
static_assert(offsetof(usb0::DeviceDescriptor, idVendor) == offsetof(usb_device_descriptor, idVendor));
static_assert(offsetof(usb0::DeviceDescriptor, iManufacturer) == offsetof(usb_device_descriptor, iManufacturer));
static_assert(offsetof(usb0::DeviceDescriptor, iProduct) == offsetof(usb_device_descriptor, iProduct));
static_assert(offsetof(usb0::DeviceDescriptor, iSerialNumber) == offsetof(usb_device_descriptor, iSerialNumber));
static_assert(sizeof(usb0::Device) == sizeof(struct usb_device));
static_assert(offsetof(usb0::Device, next) == offsetof(struct usb_device, next));
static_assert(offsetof(usb0::Device, descriptor) == offsetof(struct usb_device, descriptor));
static_assert(sizeof(usb0::Bus) == sizeof(struct usb_bus));
static_assert(offsetof(usb0::Bus, next) == offsetof(struct usb_bus, next));
static_assert(offsetof(usb0::Bus, devices) == offsetof(struct usb_bus, devices));

TEST(UsbLayout, MatchesTheLibrary) {
    EXPECT_EQ(sizeof(usb0::Device), 4184u);
    EXPECT_EQ(offsetof(usb0::Device, descriptor), 4128u);
    EXPECT_EQ(sizeof(usb0::Bus), 4144u);
    // Two 8-byte links and a 4097-byte name end at 4113, so the pointer after them is padded to
    // 4120; 4-byte pointers would give other figures.
    EXPECT_EQ(offsetof(usb0::Bus, devices), 4120u);
}
