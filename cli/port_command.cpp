// clockctl port and port set: the port settings in effect, and entry 0 of
// com.ini written as the window's port dialog writes it.
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"
#include "port_discovery.h"
#include "settings_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int run_port_show(const CliOptions&, const PortSettings& s) {
    const bool read = port_settings_read_error() == 0;
    if (!s.name[0]) {
        if (read)
            std::fprintf(stderr, _("clockctl: здесь порт не настроен: в %s порт не указан; "
                                   "'clockctl port set NAME' его запишет ('clockctl ports' перечисляет порты)\n"),
                         settings_file_path().c_str());
        else
            std::fprintf(stderr, _("clockctl: здесь порт не настроен: com.ini нет (искали: %s); "
                                   "'clockctl port set NAME' его запишет ('clockctl ports' перечисляет порты)\n"),
                         settings_places_text().c_str());
        return ExitNoPort;
    }
    // Space parity is stored as "Z"; people and scripts know it as "S".
    const char parity = s.parity == 'Z' ? 'S' : (s.parity > ' ' && s.parity < 0x7F ? s.parity : '?');
    std::printf("name=%s\nspeed=%u\ndata-bits=%u\nparity=%c\nstop-bits=%u\ntransceiver=%d\ndtr=%u\nrts=%u\n", s.name,
                unsigned(s.speed), unsigned(s.data_bits), parity, unsigned(s.stop_bits), int(s.transceiver),
                unsigned(s.dtr), unsigned(s.rts));
    // Which com.ini these came from, when one was read.
    if (read) std::printf("file=%s\n", settings_file_path().c_str());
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
    // Saved all the same: a converter may be plugged in later.
    port_enumerate();
    struct stat st {};
    const bool missing = port_name_is_listed(s.name) ? !port_exists(s.name)
                                                     : s.name[0] == '/' && ::stat(s.name, &st) != 0 && errno == ENOENT;
    if (missing) {
        const std::string advice = port_absent_advice(s.name);
        std::fprintf(stderr, _("clockctl: порта %s сейчас нет в системе; настройка сохранена, он будет открыт, когда "
                               "появится%s%s\n"),
                     s.name, advice.empty() ? "" : "; ", advice.c_str());
    }
    return ExitOk;
}
