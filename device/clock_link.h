// The link to the controller: the port that the settings name, opened and set
// up for the line. The window and clockctl open, reopen and close it here.
#pragma once

#include "clock_alignment.h"
#include "port.h"
#include "port_settings.h"

#include <string>

struct ClockLink {
    PortNumber port = 0;       // 0 while not open
    bool ready = false;        // open and set up: a speed is known
    PortError error = PortOk;  // why the port could not be opened
    LineTiming timing;         // the line's timing, for writes aligned to the second
    std::string warning;       // what the operator must know of the open port ("" for nothing)
};

// Opens the port s names; with a speed, applies its settings and makes the
// link ready. Without one the port stays open, not ready.
ClockLink link_open(const PortSettings& s);
void link_close(ClockLink& link);

// The operator's text for a port that could not be opened: the port
// layer's text, and for a busy port which process holds it, where that can
// be found out.
std::string link_error_text(PortError error, const char* port_name);
// For an open that failed as missing (a device, a converter or its
// channel): which is missing and which ports are present, looked up now.
// "" for other failures and for names the list of ports cannot hold.
std::string link_missing_advice(PortError error, const char* port_name);

// Applies a record's line settings to an opened port: speed and format,
// transceiver type, then DTR and RTS.
PortError link_apply_settings(PortNumber port, const PortSettings& s);

// Waits up to ms for the link of a TCP port to stand (each look moves the
// connection on; the wait wakes as soon as it can). True when it stands.
// With until_failure the wait also ends once a TCP client has tried every
// address of its server and failed (port_link_failure says why).
bool link_wait_up(const ClockLink& link, int ms, bool until_failure = false);

// What applying chosen settings did: entry 0 of com.ini saved (0, or an
// errno value), then the link reopened with them.
struct LinkReconfigured {
    int save_error = 0;
};
// Saves the settings as entry 0 of com.ini and reopens the link with them,
// even when the file could not be saved: the choice is what the operator
// asked to use now.
LinkReconfigured link_reconfigure(ClockLink& link, const PortSettings& s);
