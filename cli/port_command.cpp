// clockctl port and port set: the port settings in effect, and entry 0 of
// com.ini written as the window's port dialog writes it.
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"

#include <cstdio>
#include <cstring>

int run_port_show(const CliOptions&, const PortSettings& s) {
    if (!s.name[0]) {
        std::fprintf(stderr, _("clockctl: здесь порт не настроен: com.ini нет или порт в нём не указан; "
                               "'clockctl port set NAME' его запишет ('clockctl ports' перечисляет порты)\n"));
        return ExitNoPort;
    }
    // Space parity is stored as "Z"; people and scripts know it as "S".
    const char parity = s.parity == 'Z' ? 'S' : (s.parity > ' ' && s.parity < 0x7F ? s.parity : '?');
    std::printf("name=%s\nspeed=%u\ndata-bits=%u\nparity=%c\nstop-bits=%u\ntransceiver=%d\ndtr=%u\nrts=%u\n", s.name,
                unsigned(s.speed), unsigned(s.data_bits), parity, unsigned(s.stop_bits), int(s.transceiver),
                unsigned(s.dtr), unsigned(s.rts));
    return ExitOk;
}

int run_port_set(const CliOptions& o, const PortSettings&) {
    CliOptions with_name = o;
    with_name.port = o.port_name;
    PortSettings s;
    cli_port_settings(with_name, s);
    if (const int err = port_settings_save(s)) {
        std::fprintf(stderr, _("clockctl: com.ini не сохранён: %s\n"), port_settings_error_text(err));
        return ExitFailed;
    }
    return ExitOk;
}
