// What the main window's handlers share: whether the port is ready, its
// number, and the one device object.
#pragma once

#include "port.h"
#include "utrk_device.h"

#include <QString>

#include <memory>

struct ClockState {
    bool port_ready = false;
    PortNumber clock_port = 0;
    std::unique_ptr<RunningTable> clock_device;
    bool command_running = false;  // a command holds the device and the port
};

// Names whose presence the list of ports present cannot tell: the dummy
// port, TCP ports and device paths.
bool port_name_is_unlisted_kind(const char* name);

// The text of a box for a port_open result.
QString port_open_error_text(int code);
