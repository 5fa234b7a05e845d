#include "clock_state.h"

#include "port_settings.h"

#include <QString>

#include <cstring>

void apply_port_settings(PortNumber port, const PortSettings& s) {
    port_set_params(port, s.speed, s.data_bits, s.parity, s.stop_bits);
    port_set_transceiver(port, std::uint8_t(s.transceiver));
    if (s.dtr) port_set_lines(port, kLineDtr);
    else port_clear_lines(port, kLineDtr);
    if (s.rts) port_set_lines(port, kLineRts);
    else port_clear_lines(port, kLineRts);
}

bool port_name_is_unlisted_kind(const char* name) {
    return std::strcmp(name, "STUB") == 0 || std::strncmp(name, "TCPS_", 5) == 0 ||
           std::strncmp(name, "TCPC_", 5) == 0 || name[0] == '/';
}

QString port_open_error_text(int code) { return QString::fromUtf8(port_error_text(code)); }
