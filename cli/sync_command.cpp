// clockctl sync: keeps the controllers within a threshold of the PC's clock,
// once or for as long as it runs.
#include "settings_folder.h"
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"
#include "clock_sync.h"
#include "file_errors.h"
#include "line_round.h"
#include "moment_wait.h"
#include "pc_clock.h"
#include "report_format.h"
#include "stop_signal.h"
#include "sync_metrics.h"

#include <algorithm>

#include <cstdio>
#include <ctime>

namespace {
const char kUnsyncedHint[] =
    N_("часы ПК не синхронизированы (ядро сообщает TIME_ERROR или STA_UNSYNC), поэтому контроллеры не выставляются;\n"
       "  запустите службу времени (chrony или systemd-timesyncd: timedatectl set-ntp true) и дождитесь\n"
       "  синхронизации, или укажите --ignore-pc-sync, чтобы выставить по этим часам всё равно");

Record report_record(const SyncReport& r, std::uint8_t address, long long at_us, const PcClockStatus& pc) {
    Record rec{text_field("time", iso_time(at_us)), integer_field("address", address),
               text_field("status", sync_status_name(r.status))};
    const bool measured = r.before.result == Ok;
    auto optional_number = [&](const char* key, bool present, double v, bool sign) {
        rec.push_back(present ? number_field(key, v, 1, sign) : Field{key, "null", false});
    };
    optional_number("offset_ms", measured, r.before.offset_ms, true);
    optional_number("uncertainty_ms", measured, r.before.uncertainty_ms, false);
    rec.push_back(bool_field("set", r.set_took()));
    optional_number("after_ms", r.measured_after(), r.after.offset_ms, true);
    optional_number("after_uncertainty_ms", r.measured_after(), r.after.uncertainty_ms, false);
    rec.push_back(bool_field("pc_synchronised", pc.synchronised));
    rec.push_back(number_field("pc_error_ms", pc.est_error_ms, 3));
    rec.push_back(integer_field("retries", r.retries));
    if (r.status == SyncStatus::Failed) {
        std::string why;
        if (r.pc_clock_unsteady) why = _("часы ПК переставлялись снова и снова во время круга");
        else if (r.before.clock_stands || r.after.clock_stands) why = _("Часы контроллера стоят: секунда не меняется");
        else why = device_failure_text(r.failure());
        rec.push_back(text_field("error", why));
    }
    return rec;
}

// A controller's part of the round, for the metrics.
ControllerRound controller_round(const SyncReport& r, std::uint8_t address) {
    ControllerRound c;
    c.address = address;
    c.up = r.before.result == Ok;
    c.measured_before = r.before.result == Ok;
    c.before_s = r.before.offset_ms / 1000;
    c.set = r.set_took();
    const ClockOffset& end = r.set ? r.after : r.before;
    c.measured = end.result == Ok;
    c.offset_s = end.offset_ms / 1000;
    c.uncertainty_s = end.uncertainty_ms / 1000;
    return c;
}

// What the service keeps between rounds: each controller's last part of a
// round, and which ones failed.
struct SyncMemory {
    std::vector<ControllerRound> last;  // one per address, in the order of --address
    std::vector<std::uint8_t> failed;   // no answer, or still off after the set
};

// One round over `addresses` (all of --address, or those that failed); its
// exit status. The metrics show the others as the last round left them.
int sync_round(const CliOptions& o, const PortSettings& s,
               const std::vector<std::uint8_t>& addresses, SyncMemory& memory) {
    const PcClockStatus pc = pc_clock_status();
    const bool may_set = pc.synchronised || o.ignore_pc_sync;
    if (pc.read_error && !may_set)
        std::fprintf(stderr,
                     _("clockctl: состояние часов ядра не прочесть (ntp_adjtime: %s): синхронизированы ли часы ПК, "
                       "неизвестно, и контроллеры не выставляются; фильтр системных вызовов службы должен "
                       "разрешать adjtimex и clock_adjtime\n"),
                     port_system_error_text(pc.read_error).c_str());

    SyncRound metrics;
    metrics.port = s.name;
    metrics.started_s = double(wall_clock_us()) / 1e6;
    metrics.period_s = o.every_s;
    metrics.max_offset_s = o.max_offset_ms / 1000;
    metrics.pc_synchronised = pc.synchronised;
    metrics.pc_error_s = pc.est_error_ms / 1000;
    const long long round_began_us = mono_us();
    std::vector<ControllerRound> results;
    memory.failed.clear();
    // Whatever the round's end, a controller of it that was not reached is
    // down and failed; the metrics are written.
    auto finish = [&](int code) {
        for (std::uint8_t address : addresses) {
            const bool seen = std::any_of(results.begin(), results.end(),
                                          [&](const ControllerRound& c) { return c.address == address; });
            if (seen) continue;
            results.push_back(ControllerRound{address});
            if (!stop_requested()->load()) memory.failed.push_back(address);
        }
        for (const ControllerRound& c : results) {
            auto kept = std::find_if(memory.last.begin(), memory.last.end(),
                                     [&](const ControllerRound& k) { return k.address == c.address; });
            if (kept != memory.last.end()) *kept = c;
            else memory.last.push_back(c);
        }
        if (o.metrics_file.empty()) return code;
        for (std::uint8_t address : o.addresses) {
            auto found = std::find_if(results.begin(), results.end(),
                                      [&](const ControllerRound& c) { return c.address == address; });
            if (found != results.end()) {
                metrics.controllers.push_back(*found);
                continue;
            }
            auto kept = std::find_if(memory.last.begin(), memory.last.end(),
                                     [&](const ControllerRound& k) { return k.address == address; });
            ControllerRound carried = kept != memory.last.end() ? *kept : ControllerRound{address};
            carried.carried = true;
            metrics.controllers.push_back(carried);
        }
        metrics.duration_s = double(mono_us() - round_began_us) / 1e6;
        const RecordOutcome recorded = record_sync_round(o.metrics_file, settings_companion("sync.state"), metrics);
        if (!recorded.moved_aside.empty())
            std::fprintf(stderr, _("clockctl: файл состояния не читается; он сохранён как %s, учёт начат заново\n"),
                         recorded.moved_aside.c_str());
        if (recorded.error)
            std::fprintf(stderr, _("clockctl: %s: метрики не записаны: %s\n"), recorded.failed_path.c_str(),
                         file_error_text(recorded.error).c_str());
        return code;
    };

    ClockLink link = open_cli_link(s, o);
    if (!link.ready) {
        link_close(link);
        return finish(ExitNoPort);
    }
    SyncPolicy policy;
    policy.max_offset_ms = o.max_offset_ms;
    policy.refinements = o.samples;
    policy.stop_when_decided = !o.samples_given;
    policy.may_set = may_set;

    int code = ExitOk;
    int not_set = 0;  // off, and not set as the PC's clock is not synchronised
    // The controllers share the line: while one waits for its moments, the
    // others are read.
    sync_line(link.port, addresses, link.timing, policy, stop_requested(),
              [&](std::uint8_t address, const SyncReport& r, long long started) {
                  const Record rec = report_record(r, address, started, pc);
                  print_line(o.json ? json_line(rec) : text_line(rec));
                  results.push_back(controller_round(r, address));
                  if (r.status == SyncStatus::NotSet) ++not_set;
                  if (r.status == SyncStatus::Failed || r.status == SyncStatus::StillOff) {
                      code = ExitFailed;
                      memory.failed.push_back(address);
                  }
              });
    link_close(link);
    if (!may_set && !pc.read_error) {
        // Said once the round shows whether it mattered.
        if (not_set > 0)
            std::fprintf(stderr, "clockctl: %s\n", _(kUnsyncedHint));
        else if (code == ExitOk)
            std::fprintf(stderr, _("clockctl: часы ПК не синхронизированы, но все контроллеры были в пределах "
                                   "порога: выставлять не понадобилось\n"));
    }
    if (!may_set && code == ExitOk) code = ExitPcUnsynchronised;
    return finish(code);
}

std::string address_list(const std::vector<std::uint8_t>& addresses) {
    std::string out;
    for (std::uint8_t a : addresses) out += (out.empty() ? "" : ",") + std::to_string(a);
    return out;
}
}  // namespace

long long retry_delay_s(int failures_in_a_row, int first_s, int period_s) {
    long long delay = first_s;
    for (int k = 1; k < failures_in_a_row && delay < period_s; ++k) delay *= 2;
    return std::min<long long>(delay, period_s);
}

int run_sync(const CliOptions& o, const PortSettings& s) {
    stop_on_signals();
    SyncMemory memory;
    if (o.every_s <= 0) return sync_round(o, s, o.addresses, memory);

    // The service: a round of every controller each period, the port opened
    // anew for each round, so a converter plugged back in or a TCP link
    // restored is found again. Between them, the controllers that failed are
    // tried again after 1, 2, 4 ... minutes (--retry-after), never later than
    // the next round.
    const long long period_ms = (long long)o.every_s * 1000;
    const int first_retry_s = o.retry_after_s > 0 ? o.retry_after_s : 60;
    long long next_round = mono_us() / 1000;
    int failures_in_a_row = 0;
    bool full = true;
    while (!stop_requested()->load()) {
        const std::vector<std::uint8_t> addresses = full ? o.addresses : memory.failed;
        const int code = sync_round(o, s, addresses, memory);
        if (full) {
            // Keep the cadence; a round that ran past its slot starts again at
            // the next slot still ahead, never at once.
            next_round += period_ms;
            const long long ended = mono_us() / 1000;
            if (next_round <= ended) next_round = ended + period_ms - (ended - next_round) % period_ms;
        }
        failures_in_a_row = memory.failed.empty() ? 0 : failures_in_a_row + 1;
        long long next = next_round;
        full = true;
        if (failures_in_a_row > 0) {
            const long long retry = mono_us() / 1000 + retry_delay_s(failures_in_a_row, first_retry_s, o.every_s) * 1000;
            if (retry < next_round) {
                next = retry;
                full = false;
            }
            const std::string what =
                code == ExitNoPort ? std::string(_("порт не открылся"))
                                   : format_text(memory.failed.size() > 1 ? _("сбой на адресах %s") : _("сбой на адресе %s"),
                                                 address_list(memory.failed).c_str());
            std::fprintf(stderr, full ? _("clockctl: %s; следующий круг через %lld с\n") : _("clockctl: %s; повтор через %lld с\n"),
                         what.c_str(), std::max(0LL, (next - mono_us() / 1000 + 999) / 1000));
        }
        const long long now = mono_us() / 1000;
        if (next > now && wait_for_stop(next - now)) break;
    }
    return ExitOk;
}
