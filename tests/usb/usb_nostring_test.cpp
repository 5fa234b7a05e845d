// A converter library without usb_get_string_simple: strings are read with a
// direct GET_DESCRIPTOR request.
#include "port.h"
#include "port_slot.h"
#include "test_support.h"
#include "usb_binding.h"
#include "utrk_device.h"

#include <gtest/gtest.h>

#include <cstdlib>

// With entry 3 unresolved, a converter's strings must still be read to open it by name, so both
// tests judge the reading by what port_open returns: one device is accepted and then exchanges
// with its controller, the other is refused.
TEST(UsbWithoutStringFunction, StringsComeThroughTheDirectRequest) {
    TempDir dir;
    setenv("CLOCK_SIM_USB", "serial=705", 1);
    port_system_init();
    usb_library_load();
    ASSERT_TRUE(usb_library_present());
    EXPECT_EQ(usb_entry(3), nullptr) << "usb_get_string_simple is missing";
    PortNumber n = 0;
    ASSERT_EQ(port_open(&n, "U_705"), PortOk);
    RunningTable dev(n);
    dev.address = 17;
    EXPECT_EQ(dev.SetSound(true), Ok);
}

TEST(UsbWithoutStringFunction, CyrillicManufacturerReadsAsQuestionMarks) {
    TempDir dir;
    setenv("CLOCK_SIM_USB", "serial=705,manufacturer=Часы", 1);
    diagnostics_capture();
    port_system_init();
    PortNumber n = 0;
    // Four Cyrillic letters give four question marks, and the mismatch counts as a device not
    // found, without a diagnostic.
    EXPECT_EQ(port_open(&n, "U_705"), PortNotOpen) << "\"????\" is not the maker's name";
    EXPECT_TRUE(diagnostics().empty());
}
