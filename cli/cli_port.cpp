#include "cli_port.h"

#include "ticks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool cli_port_settings(const CliOptions& o, PortSettings& s) {
    std::memset(&s, 0, sizeof s);
    if (port_settings_read()) s = port_settings_table[0];
    if (!s.name[0]) {  // no usable entry: start from the default line's settings
        port_settings_parse_line(kDefaultPortSettingsLine, s);
        s.name[0] = 0;
    }
    if (o.port) std::snprintf(s.name, sizeof s.name, "%s", o.port->c_str());
    if (o.speed) s.speed = *o.speed;
    if (o.parity) s.parity = *o.parity;
    if (o.data_bits) s.data_bits = *o.data_bits;
    if (o.stop_bits) s.stop_bits = *o.stop_bits;
    if (o.transceiver) s.transceiver = std::int8_t(*o.transceiver);
    if (o.dtr) s.dtr = *o.dtr;
    if (o.rts) s.rts = *o.rts;
    return s.name[0] != 0;
}

CliPort open_cli_port(const PortSettings& s, const CliOptions& o) {
    CliPort p;
    const PortError err = port_open(&p.number, s.name);
    if (err != PortOk) {
        std::fprintf(stderr, "clockctl: %s: %s\n", s.name, port_error_text(err));
        p.number = 0;
        return p;
    }
    if (s.speed != 0 && p.number != 0) {
        port_settings_apply(p.number, s);
        p.ready = true;
    } else {
        std::fprintf(stderr, "clockctl: %s: no speed is set (com.ini or --speed)\n", s.name);
    }
    if (o.connect_wait_ms > 0 && p.ready) {
        const std::uint32_t deadline = ms_ticks.load() + std::uint32_t(o.connect_wait_ms);
        // Each poll moves the connection forward; the wait wakes as soon as
        // the link can move on, and none follows once it stands.
        for (port_avail(p.number); !port_link_up(p.number) && !deadline_passed(deadline); port_avail(p.number))
            port_wait(p.number, std::min(10, deadline_remaining_ms(deadline)));
        if (!port_link_up(p.number))
            std::fprintf(stderr, "clockctl: %s: no link after %d ms\n", s.name, o.connect_wait_ms);
    }
    p.timing = line_timing(p.number, s.speed, s.data_bits, s.parity, s.stop_bits);
    return p;
}

void close_cli_port(CliPort& p) {
    if (p.number) port_close(p.number);
    p = CliPort{};
}
