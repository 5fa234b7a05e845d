// clockctl sync: keeps the controllers within a threshold of the PC's clock,
// once or for as long as it runs.
#include "cli_commands.h"
#include "cli_port.h"
#include "clock_sync.h"
#include "moment_wait.h"
#include "pc_clock.h"
#include "report_format.h"
#include "stop_signal.h"
#include "sync_metrics.h"

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
const char kUnsyncedHint[] =
    "the PC's clock is not synchronised (the kernel reports TIME_ERROR or STA_UNSYNC), so no controller is set;\n"
    "  start a time daemon (chrony, or systemd-timesyncd: timedatectl set-ntp true) and wait until it has\n"
    "  synchronised, or give --ignore-pc-sync to set from this clock anyway";

Record report_record(const SyncReport& r, std::uint8_t address, long long at_us, const PcClockStatus& pc) {
    Record rec{text_field("time", iso_time(at_us)), integer_field("address", address),
               text_field("status", sync_status_name(r.status))};
    const bool measured = r.before.result == Ok;
    auto optional_number = [&](const char* key, bool present, double v, bool sign) {
        rec.push_back(present ? number_field(key, v, 1, sign) : Field{key, "null", false});
    };
    optional_number("offset_ms", measured, r.before.offset_ms, true);
    optional_number("uncertainty_ms", measured, r.before.uncertainty_ms, false);
    rec.push_back(bool_field("set", r.set && r.set_result == Ok));
    optional_number("after_ms", r.measured_after(), r.after.offset_ms, true);
    optional_number("after_uncertainty_ms", r.measured_after(), r.after.uncertainty_ms, false);
    rec.push_back(bool_field("pc_synchronised", pc.synchronised));
    rec.push_back(number_field("pc_error_ms", pc.est_error_ms, 3));
    if (r.status == SyncStatus::Failed) {
        std::string why;
        if (r.pc_clock_unsteady) why = "the PC's clock was stepped again and again during the round";
        else if (r.before.clock_stands || r.after.clock_stands) why = "Часы контроллера стоят: секунда не меняется";
        else if (const char* text = device_result_text(r.failure())) why = text;
        else why = "Ошибка..";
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
    c.set = r.set && r.set_result == Ok;
    const ClockOffset& end = r.set ? r.after : r.before;
    c.measured = end.result == Ok;
    c.offset_s = end.offset_ms / 1000;
    c.uncertainty_s = end.uncertainty_ms / 1000;
    return c;
}

// One round over every address; its exit status.
int sync_round(const CliOptions& o, const PortSettings& s, ClockStepWatch& steps) {
    const PcClockStatus pc = pc_clock_status();
    const bool may_set = pc.synchronised || o.ignore_pc_sync;
    if (pc.read_error && !may_set)
        std::fprintf(stderr,
                     "clockctl: the kernel's clock state cannot be read (ntp_adjtime: %s), so whether the PC's clock "
                     "is synchronised is unknown and no controller is set; a service's system call filter must allow "
                     "adjtimex and clock_adjtime\n",
                     std::strerror(pc.read_error));
    else if (!may_set)
        std::fprintf(stderr, "clockctl: %s\n", kUnsyncedHint);

    SyncRound metrics;
    metrics.port = s.name;
    metrics.started_s = double(wall_clock_us()) / 1e6;
    metrics.period_s = o.every_s;
    metrics.max_offset_s = o.max_offset_ms / 1000;
    metrics.pc_synchronised = pc.synchronised;
    metrics.pc_error_s = pc.est_error_ms / 1000;
    const long long round_began_us = mono_us();
    // The metrics are written whatever the round's end: a controller that
    // was not reached is down.
    auto finish = [&](int code) {
        if (o.metrics_file.empty()) return code;
        for (std::uint8_t address : o.addresses) {
            const bool seen = std::any_of(metrics.controllers.begin(), metrics.controllers.end(),
                                          [&](const ControllerRound& c) { return c.address == address; });
            if (!seen) metrics.controllers.push_back(ControllerRound{address});
        }
        metrics.duration_s = double(mono_us() - round_began_us) / 1e6;
        if (const int err = record_sync_round(o.metrics_file, "sync.state", metrics))
            std::fprintf(stderr, "clockctl: %s: metrics not written: %s\n", o.metrics_file.c_str(), std::strerror(err));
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
    policy.may_set = may_set;
    SyncHooks hooks;
    hooks.stop = stop_requested();
    hooks.clock_stepped = [&steps] { return steps.stepped(); };

    int code = ExitOk;
    RunningTable device(link.port, 1, 20);
    for (std::uint8_t address : o.addresses) {
        if (stop_requested()->load()) break;
        device.address = address;
        const long long started = wall_clock_us();
        const SyncReport r = sync_controller(device, link.timing, policy, hooks);
        if (r.status == SyncStatus::Stopped) break;
        const Record rec = report_record(r, address, started, pc);
        print_line(o.json ? json_line(rec) : text_line(rec));
        metrics.controllers.push_back(controller_round(r, address));
        if (r.status == SyncStatus::Failed || r.status == SyncStatus::StillOff) code = ExitFailed;
    }
    link_close(link);
    if (!may_set && code == ExitOk) code = ExitPcUnsynchronised;
    return finish(code);
}
}  // namespace

int run_sync(const CliOptions& o, const PortSettings& s) {
    stop_on_signals();
    ClockStepWatch steps;
    if (o.every_s <= 0) return sync_round(o, s, steps);

    // The service: a failed round is logged and the next one comes; the
    // port is opened anew for each round, so a converter plugged back in or
    // a TCP link restored is found again.
    const long long period_ms = (long long)o.every_s * 1000;
    long long next = mono_us() / 1000;
    while (!stop_requested()->load()) {
        const int code = sync_round(o, s, steps);
        if (code == ExitNoPort) std::fprintf(stderr, "clockctl: the port could not be opened; next round in %d s\n", o.every_s);
        next += period_ms;
        const long long now = mono_us() / 1000;
        if (next < now) next = now + period_ms - (now - next) % period_ms;  // a round that overran: keep the cadence
        if (wait_for_stop(next - now)) break;
    }
    return ExitOk;
}
