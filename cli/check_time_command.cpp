/*
 * Measures how far each controller's clock is off and prints one line or JSON record for each
 * report. run_check_time opens the link, hands the addresses to sync_line with setting turned off,
 * and closes the link on both ways out. The callback turns each report into text through
 * plain_line or json_record and remembers a failure for the exit status.
 */
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"
#include "line_round.h"
#include "pc_clock.h"
#include "report_format.h"

#include <cstdio>

namespace {
// The operator's line, as the window would say it; with several
// controllers each line names its address.
std::string plain_line(const ClockOffset& off, std::uint8_t address, bool several) {
    std::string head = several ? format_text(_("Адрес %d: "), address) : "";
    if (off.clock_stands) return head + _("Часы контроллера стоят: секунда не меняется");
    if (off.result != Ok) return head + device_failure_text(off.result);
    char line[160];
    // %+.1f keeps the sign on positive offsets too, so 12.34 prints as +12.3. A translation too
    // long for the buffer is cut at 159 bytes, still terminated.
    std::snprintf(line, sizeof line, _("Смещение часов контроллера: %+.1f мс (± %.1f мс, чтений: %d)"), off.offset_ms,
                  off.uncertainty_ms, off.reads);
    return head + line;
}

Record json_record(const ClockOffset& off, std::uint8_t address, long long at_us) {
    Record r{text_field("time", iso_time(at_us)), integer_field("address", address)};
    if (off.result == Ok) {
        r.push_back(text_field("status", "ok"));
        r.push_back(number_field("offset_ms", off.offset_ms, 1));
        r.push_back(number_field("uncertainty_ms", off.uncertainty_ms, 1));
    } else {
        r.push_back(text_field("status", off.clock_stands ? "clock-stands" : "failed"));
        r.push_back(text_field("error", off.clock_stands ? _("Часы контроллера стоят: секунда не меняется")
                                                          : device_failure_text(off.result)));
    }
    r.push_back(integer_field("reads", off.reads));
    r.push_back(integer_field("retries", off.retries));
    return r;
}
}  // namespace

int run_check_time(const CliOptions& o, const PortSettings& s) {
    ClockLink link = open_cli_link(s, o);
    if (!link.ready) {
        // The link can be unready with or without a port object; this message is printed only when
        // there is one.
        if (link.port) print_line(_("COM-порт закрыт"));
        link_close(link);
        return ExitNoPort;
    }
    int code = ExitOk;
    // sync's measuring without the set: the controllers share the line,
    // each measured with every refinement asked for.
    SyncPolicy policy;
    policy.refinements = o.samples;
    // Keeps measuring through the refinements asked for, even once the offset could already be
    // judged against a threshold.
    policy.stop_when_decided = false;
    policy.may_set = false;
    sync_line(link.port, o.addresses, link.timing, policy, nullptr,
              [&](std::uint8_t address, const SyncReport& r, long long started) {
                  ClockOffset off = r.before;
                  // A PC clock that moved during measuring spoils the reading, so the result is
                  // overwritten before printing and the exit status follows it.
                  if (r.pc_clock_unsteady) off.result = PcClockStepped;
                  print_line(o.json ? json_line(json_record(off, address, started))
                                    : plain_line(off, address, o.addresses.size() > 1));
                  if (off.result != Ok) code = ExitFailed;
              });
    link_close(link);
    return code;
}
