#include "cli_port.h"
#include "language.h"

#include "port_rules.h"
#include "port_discovery.h"

#include <cstdio>
#include <cstring>
#include <string>

bool cli_port_settings(const CliOptions& o, PortSettings& s) {
    std::memset(&s, 0, sizeof s);
    s = port_settings_table[0];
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

namespace {
bool verbose = false;
std::string last_diagnostic;  // the port layer's latest word, for a failed open

void on_diagnostic(const char* text, int) {
    last_diagnostic = text;
    if (verbose) std::fprintf(stderr, "clockctl: %s\n", text);
}
}  // namespace

void cli_show_diagnostics(bool all) {
    verbose = all;
    port_set_diagnostic_hook(on_diagnostic);
}

ClockLink open_cli_link(const PortSettings& s, const CliOptions& o) {
    last_diagnostic.clear();
    ClockLink link = link_open(s);
    if (link.error != PortOk) {
        std::fprintf(stderr, "clockctl: %s: %s\n", s.name, link_error_text(link.error, s.name).c_str());
        // Why, as the port layer said it (--verbose shows it already).
        if (!verbose && !last_diagnostic.empty()) std::fprintf(stderr, "clockctl: %s\n", last_diagnostic.c_str());
        // A port that is not there: which ones are.
        if (const std::string advice = link_missing_advice(link.error, s.name); !advice.empty())
            std::fprintf(stderr, "clockctl: %s%s\n", advice.c_str(), present_port_count ? " (clockctl ports)" : "");
        return link;
    }
    if (!link.ready) std::fprintf(stderr, _("clockctl: %s: скорость не задана (com.ini или --speed)\n"), s.name);
    // Said always (--verbose shows the port layer's own word for it).
    if (!link.warning.empty() && !verbose) std::fprintf(stderr, "clockctl: %s\n", link.warning.c_str());
    // A TCP client makes its connection before the first request, so that a
    // refused or missing link is told as such, not as a silent controller.
    // A server waits for its client only when told to.
    const int kind = port_kind(link.port);
    const bool client = kind == TcpClient || kind == Rfc2217Client;
    if (link.ready && port_has_link(link.port) && (client || o.connect_wait_ms > 0)) {
        const bool explicit_wait = o.connect_wait_ms > 0;
        const int wait_ms = explicit_wait ? o.connect_wait_ms : kDefaultConnectWaitMs;
        if (!link_wait_up(link, wait_ms, !explicit_wait)) {
            std::string why = port_link_failure_text(port_link_failure(link.port));
            if (why.empty()) why = format_text(_("нет ответа за %d мс"), wait_ms);
            if (client)
                std::fprintf(stderr, _("clockctl: %s: соединение не установлено: %s\n"), s.name, why.c_str());
            else
                std::fprintf(stderr, _("clockctl: %s: за %d мс к порту никто не подключился\n"), s.name, wait_ms);
            link_close(link);
        } else if (kind == Rfc2217Client && port_line_speed(link.port) != s.speed) {
            // The server's line runs at the speed it confirmed: the set on
            // the second is timed for that one.
            const std::uint32_t confirmed = port_line_speed(link.port);
            std::fprintf(stderr, _("clockctl: %s: сервер установил скорость %u вместо %u\n"), s.name, confirmed,
                         unsigned(s.speed));
            link.timing = line_timing(link.port, confirmed, s.data_bits, s.parity, s.stop_bits);
        }
    }
    return link;
}
