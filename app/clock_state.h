// What the main window's handlers share: the link to the controller and the
// one device object.
#pragma once

#include "clock_link.h"
#include "utrk_device.h"

#include <memory>

struct ClockState {
    ClockLink link;  // its port number stays 1 after the start-up's attempt
    std::unique_ptr<RunningTable> clock_device;
    bool command_running = false;  // a command holds the device and the port
};
