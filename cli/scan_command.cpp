// clockctl scan: which addresses of the line answer the identity request.
#include "bus_scan.h"
#include "cli_commands.h"
#include "cli_port.h"
#include "language.h"
#include "report_format.h"
#include "stop_signal.h"

#include <unistd.h>

#include <cstdio>

// Works through hooks: one redraws the progress text, the other prints each controller as it is
// found. Both refer to `found` and other locals here, and the device uses the link's port, so the
// link is closed only after the scan returns. The result is a failure when nothing answered or the
// scan was stopped, even if some controllers had been printed by then.
int run_scan(const CliOptions& o, const PortSettings& s) {
    stop_on_signals();
    ClockLink link = open_cli_link(s, o);
    if (!link.ready) {
        link_close(link);
        return ExitNoPort;
    }
    // Progress is drawn only when standard error is a terminal, so a log gets no carriage returns.
    const bool progress = isatty(STDERR_FILENO);
    RunningTable device(link.port);
    ScanRange range;
    range.from = o.scan_from;
    range.to = o.scan_to;
    range.timeout_ms = o.scan_timeout_ms;
    int found = 0;
    ScanHooks hooks;
    hooks.stop = stop_requested();
    hooks.asking = [&](int address) {
        if (!progress) return;
        std::fputc('\r', stderr);
        std::fprintf(stderr, _("поиск: адрес %3d из %d..%d, найдено %d"), address, o.scan_from, o.scan_to, found);
    };
    hooks.found = [&](const FoundController& c) {
        ++found;
        std::string line;
        if (o.json) {
            char identity[32];
            // Passed unquoted so that JSON shows an array of numbers, such as [1,2,3].
            std::snprintf(identity, sizeof identity, "[%u,%u,%u]", c.identity[0], c.identity[1], c.identity[2]);
            Record r{integer_field("address", c.address), Field{"identity", identity, false}};
            if (c.speed) r.push_back(integer_field("speed", c.speed));
            line = json_line(r);
        } else {
            char text[48];
            std::snprintf(text, sizeof text, "%u %02X %02X %02X", c.address, c.identity[0], c.identity[1],
                          c.identity[2]);
            line = text;
            if (c.speed) line.append(" ").append(std::to_string(c.speed));
        }
        // Returns to the first column and erases the progress text, which may share the terminal
        // with the result line.
        if (progress) std::fputs("\r\033[K", stderr);
        print_line(line);
    };
    if (o.scan_speeds.empty())
        scan_bus(device, link.timing, range, hooks);
    else
        scan_bus_speeds(device, s, o.scan_speeds, range, hooks);
    if (progress) std::fputs("\r\033[K", stderr);
    link_close(link);
    // Comes before the message below: a stopped scan has not shown that nobody answers.
    if (stop_requested()->load()) return ExitFailed;
    std::string speeds = std::to_string(s.speed);
    if (!o.scan_speeds.empty()) {
        speeds.clear();
        for (std::uint32_t sp : o.scan_speeds) speeds.append(speeds.empty() ? "" : ", ").append(std::to_string(sp));
    }
    if (found == 0)
        std::fprintf(stderr,
                     _("clockctl: ни один контроллер не ответил по адресам от %d до %d на %s при %s бод; проверьте "
                       "настройки порта (clockctl port) и линию\n"),
                     o.scan_from, o.scan_to, s.name, speeds.c_str());
    return found > 0 ? ExitOk : ExitFailed;
}
