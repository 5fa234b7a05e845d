// clockctl config save|diff|apply: a controller's settings as a profile
// file, compared with another controller, and written to one.
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"
#include "file_errors.h"
#include "clock_alignment.h"
#include "controller_profile.h"
#include "atomic_file.h"
#include "profile_apply.h"
#include "profile_file.h"
#include "profile_transfer.h"
#include "report_format.h"

#include <cstdio>
#include <ctime>

namespace {
// The profile file, read and checked before anything is sent.
bool load_profile(const std::string& path, ControllerProfile& out) {
    // A refusal is explained on stderr here, with the path and the reader's own reason, so callers
    // only turn false into an exit status. The message can promise that nothing was sent because
    // diff and apply both call this before they open the port.
    std::string error;
    if (read_profile_file(path, out, error)) return true;
    std::fprintf(stderr, _("clockctl: %s: %s; ничего не отправлено\n"), path.c_str(), error.c_str());
    return false;
}

// The profile's heading carries the port name, address, identity text and the current time, so it
// is built at the moment of output and not kept.
std::vector<std::string> header(const PortSettings& s, std::uint8_t address, const std::string& identity) {
    return profile_header("clockctl config", s.name, address, identity, iso_time(wall_clock_us()));
}

// Empty for a single address, so output for one controller stays bare. With addresses 3 and 7 each
// line starts with its own "адрес 3: " or "адрес 7: ".
std::string prefix(const CliOptions& o, std::uint8_t address) {
    return o.addresses.size() > 1 ? format_text(_("адрес %d: "), int(address)) : "";
}

// Opens the link; says why not.
bool open_link(const PortSettings& s, const CliOptions& o, ClockLink& link) {
    // The link is handed back through the caller's variable, and true means that the caller must
    // close it. On false it has already been closed here, so callers return at once with
    // ExitNoPort.
    link = open_cli_link(s, o);
    if (link.ready) return true;
    // Printed only when there is a port object that is not ready; with a null port this function
    // adds no message of its own.
    if (link.port) print_line(_("COM-порт закрыт"));
    link_close(link);
    return false;
}

// "записано channels: none -> 1,3,8": a key's change, or its value when the
// controller cannot report what it held.
std::string change_text(const char* done, const ProfileWrite& w) {
    // An empty `from` selects the short form: key channels with `to` 1,3,8 gives "channels: 1,3,8"
    // after the word in `done`, with no arrow.
    return w.from.empty() ? format_text("%s %s: %s", done, w.key.c_str(), w.to.c_str())
                          : format_text("%s %s: %s -> %s", done, w.key.c_str(), w.from.c_str(), w.to.c_str());
}

}  // namespace

// Reads one controller, o.address, and not the o.addresses list that diff and apply walk through.
// The profile is written out only after the whole read has ended with Ok, so a partial read never
// replaces an existing file.
int run_config_save(const CliOptions& o, const PortSettings& s) {
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port);
    device.address = o.address;
    // The identity goes only into the heading. Its text is not checked, so it does not decide
    // whether the save goes on.
    const std::string identity = read_controller_identity(device, o.address);
    const ProfileRead read = read_controller_profile(device);
    // Closed before the result is looked at, because everything below works on data already in
    // memory and has several returns.
    link_close(link);
    if (read.result != Ok) {
        // BadReply gets its own wording here: the controller did answer, but with a value that the
        // profile file cannot hold. Other results use the common device text.
        std::fprintf(stderr, _("clockctl: config save: %s: %s; файл не записан\n"), read.failed_key.c_str(),
                     read.result == BadReply ? _("контроллер дал значение, которое файл настроек не может хранить")
                                             : device_failure_text(read.result));
        return ExitFailed;
    }
    // A path of "-" prints the profile instead of writing a file. The text is cut at its newlines
    // because print_line takes one line at a time.
    if (o.profile_path == "-") {
        const std::string text = format_profile(read.profile, header(s, o.address, identity));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            print_line(text.substr(start, end - start));
            start = end + 1;
        }
        return ExitOk;
    }
    // Zero means written; a nonzero value is the error that file_error_text puts into words.
    if (const int err = write_profile_file(o.profile_path, read.profile, header(s, o.address, identity))) {
        std::fprintf(stderr, _("clockctl: %s: не записан: %s\n"), o.profile_path.c_str(), file_error_text(err).c_str());
        return ExitFailed;
    }
    return ExitOk;
}

// Compares the file with each address in turn over one open link. The exit status is ExitOk only
// if every controller was read and none differed; one difference or failed read sets ExitFailed,
// which later addresses do not reset.
int run_config_diff(const CliOptions& o, const PortSettings& s) {
    ControllerProfile file;
    // The file is loaded before the port is opened, so a bad one ends with ExitUsage without
    // touching a controller.
    if (!load_profile(o.profile_path, file)) return ExitUsage;
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port);
    int code = ExitOk;
    for (std::uint8_t address : o.addresses) {
        device.address = address;
        const ProfileRead read = read_controller_profile(device);
        if (read.result != Ok) {
            std::fprintf(stderr, "clockctl: %s%s: %s\n", prefix(o, address).c_str(), read.failed_key.c_str(),
                         device_failure_text(read.result));
            code = ExitFailed;
            // One silent controller does not end the comparison; the remaining addresses are still
            // read.
            continue;
        }
        for (const ProfileDifference& d : profile_differences(read.profile, file)) {
            print_line(prefix(o, address) + format_text(_("%s: в контроллере %s, в файле %s"), d.key.c_str(),
                                                        d.controller.c_str(), d.file.c_str()));
            code = ExitFailed;
        }
        // Keys that the controller cannot report can't be compared, so verbose mode lists those
        // the file sets. They leave the exit status as it was.
        if (o.verbose)
            for (const std::string& key : profile_keys())
                if (!profile_key_readable(key) && profile_value(file, key))
                    print_line(prefix(o, address) + format_text(_("%s: не читается, в файле %s"), key.c_str(),
                                                                profile_value(file, key)->c_str()));
    }
    link_close(link);
    return code;
}

// Each address goes through plan, optional dry run, apply and report, and gets exactly one summary
// record whichever way it ends. A failure at one address is remembered in `code` and the loop goes
// on to the next.
int run_config_apply(const CliOptions& o, const PortSettings& s) {
    ControllerProfile file;
    if (!load_profile(o.profile_path, file)) return ExitUsage;
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port);
    // Built once before the loop, so the backups of all addresses in this run share one file
    // stamp; backup_name tells them apart by address.
    const ApplyBackup backup{o.profile_path, file_stamp(), "clockctl config", s.name};
    int code = ExitOk;
    for (std::uint8_t address : o.addresses) {
        // Fields are printed in the order they are added: address first, then "saved" if there was
        // a backup, then what `report` appends.
        Record summary{integer_field("address", address)};
        // Completes and prints the summary, so it must be called once per address, as the last
        // step. It holds `summary` by reference and therefore sees a "saved" field added after
        // this point.
        auto report = [&](const char* status, int writes, const std::vector<std::string>& keys,
                          const std::vector<std::string>& sent = {}) {
            summary.push_back(text_field("status", status));
            summary.push_back(integer_field("writes", writes));
            summary.push_back(text_field("keys", joined_keys(keys)));
            if (!sent.empty()) summary.push_back(text_field("sent", joined_keys(sent)));
            print_line(o.json ? json_line(summary) : text_line(summary));
        };
        // The plan holds what the controller has now and the writes needed to reach the file. It
        // is made before the dry-run check, so a dry run reads the controller too.
        const ApplyPlan plan = plan_profile_apply(device, address, file);
        if (plan.before.result != Ok) {
            std::fprintf(stderr, _("clockctl: %s%s: %s; ничего не записано\n"), prefix(o, address).c_str(),
                         plan.before.failed_key.c_str(), device_failure_text(plan.before.result));
            report("failed", 0, {});
            code = ExitFailed;
            continue;
        }
        // Nothing is applied in a dry run: here "writes" counts planned writes, and the exit
        // status is not changed by them.
        if (o.dry_run) {
            std::vector<std::string> keys;
            for (const ProfileWrite& w : plan.writes) {
                // With --json the lines for single writes are left out, here and in the hook
                // below, so that each address yields just its JSON record.
                if (!o.json) print_line(prefix(o, address) + change_text(_("будет записано"), w));
                keys.push_back(w.key);
            }
            report("dry-run", int(plan.writes.size()), keys);
            continue;
        }
        ApplyHooks hooks;
        if (!o.json)
            hooks.after_write = [&](const ProfileWrite& w) { print_line(prefix(o, address) + change_text(_("записано"), w)); };
        // The hook runs during this call and uses this iteration's `address` by reference, so it
        // must not be kept beyond it.
        const ApplyOutcome out = apply_profile_plan(device, plan, file, backup, hooks);
        if (!out.backup.empty()) summary.push_back(text_field("saved", out.backup));
        const int writes = int(out.written.size());
        // Only explains on stderr where the work stopped. The status reported and the exit code
        // come from out.status below.
        switch (out.stage) {
            case ApplyStage::Backup:
                std::fprintf(stderr, _("clockctl: %s: нынешние настройки не сохранить (%s); ничего не записано\n"),
                             backup_name(backup, address).c_str(), file_error_text(out.backup_error).c_str());
                break;
            case ApplyStage::Write:
                std::fprintf(stderr, _("clockctl: %sзапись %s не удалась: %s; записано до неё: %s\n"),
                             prefix(o, address).c_str(), out.failed_key.c_str(), device_failure_text(out.result),
                             out.written.empty() ? _("ничего") : joined_keys(out.written).c_str());
                break;
            case ApplyStage::ReadBack:
                std::fprintf(stderr, _("clockctl: %sобратное чтение %s не удалось: %s\n"), prefix(o, address).c_str(),
                             out.failed_key.c_str(), device_failure_text(out.result));
                break;
            default:
                break;
        }
        // Keys that still differ after the writes; they take the place of the written keys in a
        // "differs" report.
        std::vector<std::string> still;
        for (const ProfileDifference& d : out.still) {
            still.push_back(d.key);
            std::fprintf(stderr, _("clockctl: %s%s: после записи в контроллере %s, в файле %s\n"), prefix(o, address).c_str(),
                         d.key.c_str(), d.controller.c_str(), d.file.c_str());
        }
        switch (out.status) {
            case ApplyStatus::Unchanged: report("unchanged", 0, {}); break;
            case ApplyStatus::Applied: report("applied", writes, out.written); break;
            case ApplyStatus::Sent:
                // What the controller cannot report was acknowledged, not seen.
                report("sent", writes, out.written, out.sent_only);
                break;
            // The two fields speak of different things here: `writes` counts the keys written,
            // while the keys listed are those that still differ. Three writes with one mismatch
            // give writes 3 and a single key.
            case ApplyStatus::Differs: report("differs", writes, still); break;
            case ApplyStatus::Failed: report("failed", writes, out.written); break;
        }
        // Sent counts as success, since a value that cannot be read back is no proof of a
        // mismatch.
        if (out.status == ApplyStatus::Failed || out.status == ApplyStatus::Differs) code = ExitFailed;
    }
    link_close(link);
    return code;
}
