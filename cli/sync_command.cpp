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
#include "sync_schedule.h"

#include <algorithm>

#include <cstdio>
#include <ctime>

namespace {
const char kUnsyncedHint[] =
    N_("часы ПК не синхронизированы (ядро сообщает TIME_ERROR или STA_UNSYNC), поэтому контроллеры не выставляются;\n"
       "  запустите службу времени (chrony или systemd-timesyncd: timedatectl set-ntp true) и дождитесь\n"
       "  синхронизации, или укажите --ignore-pc-sync, чтобы выставить по этим часам всё равно");

Record report_record(const SyncReport& r, std::uint8_t address, long long at_us, const PcClockStatus& pc,
                     const ClockDrift* drift) {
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
    // The rate the service learnt, once it is known.
    optional_number("drift_ppm", drift && drift->known(), drift ? drift->rate_ppm() : 0, true);
    if (r.status == SyncStatus::Failed) {
        std::string why;
        if (r.pc_clock_unsteady) why = _("часы ПК переставлялись снова и снова во время круга");
        else if (r.before.clock_stands || r.after.clock_stands) why = _("Часы контроллера стоят: секунда не меняется");
        else why = device_failure_text(r.failure());
        rec.push_back(text_field("error", why));
    }
    return rec;
}

// A controller's part of the round, for the metrics and the drift.
ControllerRound controller_round(const SyncReport& r, std::uint8_t address) {
    ControllerRound c;
    c.address = address;
    c.up = r.before.result == Ok;
    c.measured_before = r.before.result == Ok;
    c.before_s = r.before.offset_ms / 1000;
    c.before_uncertainty_s = r.before.uncertainty_ms / 1000;
    c.before_at_s = double(r.before.at_us) / 1e6;
    c.set = r.set_took();
    c.set_sent = r.set;
    const ClockOffset& end = r.set ? r.after : r.before;
    c.measured = end.result == Ok;
    c.offset_s = end.offset_ms / 1000;
    c.uncertainty_s = end.uncertainty_ms / 1000;
    c.at_s = double(end.at_us) / 1e6;
    return c;
}

// What the service keeps between rounds: each controller's history (the
// drift learnt), its last part of a round, and which ones failed.
struct SyncMemory {
    std::vector<ControllerHistory> history;
    std::vector<ControllerRound> last;  // one per address
    std::vector<std::uint8_t> failed;   // no answer, or still off after the set
    double round_s = 0;                 // how long the last whole round took
};

SchedulePolicy schedule_policy(const CliOptions& o) {
    SchedulePolicy p;
    p.max_offset_s = o.max_offset_ms / 1000;
    p.every_s = o.every_s;
    p.min_every_s = o.min_every_s > 0 ? o.min_every_s : 60;
    return p;
}

// One round over `addresses` (all of --address, or those that failed); its
// exit status, and in `metrics` the round of every address of --address
// (the others as the last round left them).
int sync_round(const CliOptions& o, const PortSettings& s, const std::vector<std::uint8_t>& addresses,
               SyncMemory& memory, SyncRound& metrics) {
    const PcClockStatus pc = pc_clock_status();
    const bool may_set = pc.synchronised || o.ignore_pc_sync;
    if (pc.read_error && !may_set)
        std::fprintf(stderr,
                     _("clockctl: состояние часов ядра не прочесть (ntp_adjtime: %s): синхронизированы ли часы ПК, "
                       "неизвестно, и контроллеры не выставляются; фильтр системных вызовов службы должен "
                       "разрешать adjtimex и clock_adjtime\n"),
                     port_system_error_text(pc.read_error).c_str());

    metrics = SyncRound{};
    metrics.port = s.name;
    metrics.started_s = double(wall_clock_us()) / 1e6;
    metrics.max_offset_s = o.max_offset_ms / 1000;
    metrics.pc_synchronised = pc.synchronised;
    metrics.pc_error_s = pc.est_error_ms / 1000;
    const long long round_began_us = mono_us();
    std::vector<ControllerRound> results;
    memory.failed.clear();
    // Whatever the round's end, a controller of it that was not reached is
    // down and failed (unless the port itself did not open: then the line is
    // unavailable, and every controller keeps what the last round showed).
    auto finish = [&](int code) {
        metrics.port_open = code != ExitNoPort;
        for (std::uint8_t address : addresses) {
            const bool seen = std::any_of(results.begin(), results.end(),
                                          [&](const ControllerRound& c) { return c.address == address; });
            if (seen) continue;
            if (stop_requested()->load()) metrics.left_on_stop.push_back(address);
            else memory.failed.push_back(address);
            if (metrics.port_open) results.push_back(ControllerRound{address});
        }
        for (const ControllerRound& c : results) {
            auto kept = std::find_if(memory.last.begin(), memory.last.end(),
                                     [&](const ControllerRound& k) { return k.address == c.address; });
            if (kept != memory.last.end()) *kept = c;
            else memory.last.push_back(c);
        }
        for (std::uint8_t address : o.addresses) {
            auto found = std::find_if(results.begin(), results.end(),
                                      [&](const ControllerRound& c) { return c.address == address; });
            if (found != results.end()) {
                metrics.controllers.push_back(*found);
                continue;
            }
            auto kept = std::find_if(memory.last.begin(), memory.last.end(),
                                     [&](const ControllerRound& k) { return k.address == address; });
            // Nothing known of it and the line not open: nothing to say of it.
            if (kept == memory.last.end() && !metrics.port_open) continue;
            ControllerRound carried = kept != memory.last.end() ? *kept : ControllerRound{address};
            carried.carried = true;
            metrics.controllers.push_back(carried);
        }
        metrics.duration_s = double(mono_us() - round_began_us) / 1e6;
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
    // In the service each controller's round fits what is known of it: one
    // whose rate is known is set when it would pass the threshold before the
    // next round; one whose rate is not known yet is measured to a tenth of
    // the threshold, so that the rate learnt is worth something. Once it is
    // known, a round needs only to settle the decision (the coarser
    // measurements still count toward the rate, by their weight): measured
    // finely, controllers ticking together take turns second by second, a
    // round of eight lasts long enough for a fast clock to drift away, and a
    // clock measured to 1 ms is let come within 1 ms of the threshold. A
    // clock that drifts is kept a tenth of the threshold inside it by the
    // next round: measured to a fraction of a millisecond near the
    // threshold and left alone, it passed it by that much now and then.
    const SchedulePolicy schedule = schedule_policy(o);
    auto own_policy = [&](std::uint8_t address, SyncPolicy& own) {
        if (o.every_s <= 0) return;
        own.lead_ms = drift_until_next_round(memory.history, o.addresses, address, schedule, memory.round_s) * 1000;
        const ControllerHistory* h = find_history(memory.history, address);
        own.wanted_uncertainty_ms = h && h->drift.known() ? 0 : o.max_offset_ms / 10;
        own.guard_ms = o.max_offset_ms / 10;
    };

    int code = ExitOk;
    int not_set = 0;  // off, and not set as the PC's clock is not synchronised
    // The controllers share the line: while one waits for its moments, the
    // others are read.
    sync_line(
        link.port, addresses, link.timing, policy, stop_requested(),
        [&](std::uint8_t address, const SyncReport& r, long long started) {
            const ControllerHistory* h = find_history(memory.history, address);
            const ClockDrift* drift = h ? &h->drift : nullptr;
            const Record rec = report_record(r, address, started, pc, drift);
            print_line(o.json ? json_line(rec) : text_line(rec));
            results.push_back(controller_round(r, address));
            if (r.status == SyncStatus::NotSet) ++not_set;
            if (r.status == SyncStatus::Failed || r.status == SyncStatus::StillOff) {
                code = ExitFailed;
                memory.failed.push_back(address);
            }
        },
        own_policy);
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

// Writes the metrics and the state (the round already folded into the
// history).
void record_round(const CliOptions& o, const SyncRound& round, const SyncMemory& memory) {
    if (o.metrics_file.empty()) return;
    const RecordOutcome recorded =
        record_sync_round(o.metrics_file, settings_companion("sync.state"), round, memory.history);
    if (!recorded.moved_aside.empty())
        std::fprintf(stderr, _("clockctl: файл состояния не читается; он сохранён как %s, учёт начат заново\n"),
                     recorded.moved_aside.c_str());
    if (recorded.error)
        std::fprintf(stderr, _("clockctl: %s: метрики не записаны: %s\n"), recorded.failed_path.c_str(),
                     file_error_text(recorded.error).c_str());
}

// What earlier runs learnt, from the state file beside com.ini.
void load_memory(const CliOptions& o, const PortSettings& s, SyncMemory& memory) {
    if (o.metrics_file.empty()) return;
    RecordOutcome loaded;
    memory.history = load_history(settings_companion("sync.state"), s.name, loaded);
    if (!loaded.moved_aside.empty())
        std::fprintf(stderr, _("clockctl: файл состояния не читается; он сохранён как %s, учёт начат заново\n"),
                     loaded.moved_aside.c_str());
}

// Why the next round comes when it does, for the journal.
std::string next_round_text(const NextRound& next, long long in_s) {
    switch (next.why) {
        case NextRound::Why::Drift:
            return format_text(_("следующий круг через %lld с: адрес %u уходит на %+.1f ppm"), in_s,
                               unsigned(next.address), next.drift_ppm);
        case NextRound::Why::RateUnknown:
            return format_text(_("следующий круг через %lld с: уход адреса %u ещё не известен"), in_s,
                               unsigned(next.address));
        case NextRound::Why::Longest: break;
    }
    return format_text(_("следующий круг через %lld с"), in_s);
}

std::string address_list(const std::vector<std::uint8_t>& addresses) {
    std::string out;
    for (std::uint8_t a : addresses) out.append(out.empty() ? "" : ",").append(std::to_string(a));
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
    load_memory(o, s, memory);
    SyncRound round;
    if (o.every_s <= 0) {
        const int code = sync_round(o, s, o.addresses, memory, round);
        update_history(memory.history, round);
        record_round(o, round, memory);
        // Stopped before every controller was done: not a success; the
        // port is closed and the state written, and the command ends by the
        // signal, as if it had not been caught.
        if (!round.left_on_stop.empty()) {
            std::fprintf(stderr, _("clockctl: остановлено сигналом; не проверены: %s\n"),
                         address_list(round.left_on_stop).c_str());
            die_of_stop_signal();
        }
        return code;
    }

    // The service: a round of every controller, the port opened anew for
    // each, so a converter plugged back in or a TCP link restored is found
    // again. The next round comes when the fastest-drifting controller may
    // reach half the threshold (--min-every .. --every). Between them, the
    // controllers that failed are tried again after 1, 2, 4 ... minutes
    // (--retry-after), never later than the next round.
    const SchedulePolicy schedule = schedule_policy(o);
    const int first_retry_s = o.retry_after_s > 0 ? o.retry_after_s : 60;
    // A step of the PC's clock between rounds breaks each drift's stretch:
    // the offsets before it and after it are against different clocks.
    ClockStepWatch steps;
    long long next_round = 0;
    int failures_in_a_row = 0;
    bool full = true;
    while (!stop_requested()->load()) {
        if (steps.stepped())
            for (ControllerHistory& h : memory.history) h.drift.restart();
        const std::vector<std::uint8_t> addresses = full ? o.addresses : memory.failed;
        const long long began = mono_us() / 1000;
        const int code = sync_round(o, s, addresses, memory, round);
        update_history(memory.history, round);
        if (full) memory.round_s = round.duration_s;
        const NextRound plan = plan_next_round(memory.history, o.addresses, schedule);
        const long long period_ms = (long long)(plan.period_s * 1000);
        const long long ended = mono_us() / 1000;
        if (full) {
            // The period counts from the round's start; one that ran past it
            // is followed a moment after its end, never at once.
            next_round = std::max(began + period_ms, ended + std::min(1000LL, period_ms));
        }
        failures_in_a_row = memory.failed.empty() ? 0 : failures_in_a_row + 1;
        long long next = next_round;
        full = true;
        if (failures_in_a_row > 0) {
            const long long retry = ended + retry_delay_s(failures_in_a_row, first_retry_s, o.every_s) * 1000;
            if (retry < next_round) {
                next = retry;
                full = false;
            }
        }
        round.period_s = double(next_round - began) / 1000;
        round.next_round_s = double(wall_clock_us()) / 1e6 + double(next_round - ended) / 1000;
        record_round(o, round, memory);
        const long long in_s = std::max(0LL, (next - mono_us() / 1000 + 999) / 1000);
        if (failures_in_a_row > 0) {
            const std::string what =
                code == ExitNoPort ? std::string(_("порт не открылся"))
                                   : format_text(memory.failed.size() > 1 ? _("сбой на адресах %s") : _("сбой на адресе %s"),
                                                 address_list(memory.failed).c_str());
            std::fprintf(stderr, full ? _("clockctl: %s; следующий круг через %lld с\n") : _("clockctl: %s; повтор через %lld с\n"),
                         what.c_str(), in_s);
        } else if (plan.why != NextRound::Why::Longest) {
            std::fprintf(stderr, "clockctl: %s\n", next_round_text(plan, in_s).c_str());
        }
        const long long now = mono_us() / 1000;
        if (next > now && wait_for_stop(next - now)) break;
    }
    return ExitOk;
}
