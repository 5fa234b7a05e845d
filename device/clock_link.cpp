/*
 * Turns port settings into a working link and explains failures in the operator's words. link_open
 * opens the port, applies the line settings when a speed is given and works out the timing;
 * link_reconfigure saves new settings, closes the old link and opens another. A ClockLink with
 * port 0 holds no open port, and closing and waiting both rely on that.
 */
#include "clock_link.h"
#include "language.h"

#include "port_discovery.h"
#include "port_rules.h"
#include "ticks.h"
#include "transceiver.h"

// The settings' rules and the port layer meet here: each type a setting may
// name has its row in the port layer, and every name com.ini can hold fits
// a port slot.
static_assert(kTransceiverChoices == kTransceiverTypeCount, "a transceiver type without a row, or a row without a text");
static_assert(kPortNameLongest == size_t(kPortNameMax), "a port name com.ini holds must fit a port slot");

#include <algorithm>
#include <cerrno>

std::string link_error_text(PortError error, const char* port_name) {
    std::string text = error == PortAccessDenied ? port_access_denied_text(port_name) : port_error_text(error);
    char holder[128];
    // The port layer may report a taken port as busy, or a taken address through the system error;
    // both lead to the search for a holder. The buffer is read only when that search succeeds.
    const bool taken = error == PortBusy || error.system == EADDRINUSE;
    if (taken && port_busy_holder(port_name, holder, sizeof holder))
        text += format_text(_(" (его держит процесс %s)"), holder);
    return text;
}

std::string link_missing_advice(PortError error, const char* port_name) {
    // Which ports are there helps where the port or its converter is not.
    switch (error.failure) {
        // These failures go on to a fresh enumeration, which the advice then draws on; others
        // return empty without looking.
        case PortFailure::NotThere:
        case PortFailure::UsbOpenRefused:
        case PortFailure::UsbNoAnswer:
        case PortFailure::UsbNoSuchChannel: break;
        default: return {};
    }
    port_enumerate();
    return port_absent_advice(port_name);
}

PortError link_apply_settings(PortNumber port, const PortSettings& s) {
    port_set_params(port, s.speed, s.data_bits, s.parity, s.stop_bits);
    // A refusal is kept and returned at the end, so DTR is still set, and RTS too unless the
    // kernel drives it.
    const PortError transceiver = port_set_transceiver(port, std::uint8_t(s.transceiver));
    if (s.dtr)
        port_set_lines(port, kLineDtr);
    else
        port_clear_lines(port, kLineDtr);
    // In the kernel's RS-485 mode RTS is the driver's.
    const TransceiverType* type = transceiver_type(std::uint8_t(s.transceiver));
    if (type && type->kernel_rs485) return transceiver;
    if (s.rts)
        port_set_lines(port, kLineRts);
    else
        port_clear_lines(port, kLineRts);
    return transceiver;
}

ClockLink link_open(const PortSettings& s) {
    ClockLink link;
    link.error = port_open(&link.port, s.name);
    if (link.error != PortOk) {
        link.port = 0;
        return link;
    }
    // Speed 0 skips the settings and leaves ready false, yet the port stays open and the timing
    // and warning are still filled in.
    if (s.speed != 0) {
        // A line the port cannot switch as the settings ask is no link.
        if (const PortError refused = link_apply_settings(link.port, s); refused != PortOk) {
            // The port is closed here because the returned link carries port 0, and the caller
            // could no longer close it.
            port_close(link.port);
            link.port = 0;
            link.error = refused;
            return link;
        }
        link.ready = true;
    }
    link.timing = line_timing(link.port, s.speed, s.data_bits, s.parity, s.stop_bits);
    if (port_serves_anyone(link.port))
        link.warning = format_text(_("%s слушает все интерфейсы и обслуживает любого клиента: на общей сети укажите "
                                     "адрес и разрешённых клиентов (TCPS_адрес:порт@клиент)"),
                                   s.name);
    return link;
}

void link_close(ClockLink& link) {
    if (link.port) port_close(link.port);
    // Resetting the whole record clears ready, error and warning too, and makes a second close
    // harmless.
    link = ClockLink{};
}

bool link_wait_up(const ClockLink& link, int ms, bool until_failure) {
    if (!link.port) return false;
    const std::uint32_t deadline = ms_ticks.load() + std::uint32_t(ms);
    // port_avail runs before each check, so even a wait of 0 ms looks once.
    for (port_avail(link.port); !port_link_up(link.port) && !deadline_passed(deadline); port_avail(link.port)) {
        if (until_failure && port_link_failure(link.port)) break;
        // Sleeps are capped at 10 ms, or at what remains: with 4 ms left, 4.
        port_wait(link.port, std::min(10, deadline_remaining_ms(deadline)));
    }
    return port_link_up(link.port) != 0;
}

LinkReconfigured link_reconfigure(ClockLink& link, const PortSettings& s) {
    LinkReconfigured r;
    r.save_error = port_settings_save(s);
    // The old port is closed first, since the new settings may name the same one. A failed open
    // shows in link.error, not in the returned record.
    link_close(link);
    link = link_open(s);
    return r;
}
