// clockctl config save|diff|apply: a controller's settings as a profile
// file, compared with another controller, and written to one.
#include "cli_commands.h"
#include "language.h"
#include "cli_port.h"
#include "file_errors.h"
#include "clock_alignment.h"
#include "controller_profile.h"
#include "profile_file.h"
#include "profile_transfer.h"
#include "report_format.h"

#include <cstdio>
#include <ctime>

namespace {
// The profile file, read and checked before anything is sent.
bool load_profile(const std::string& path, ControllerProfile& out) {
    std::string error;
    if (read_profile_file(path, out, error)) return true;
    std::fprintf(stderr, _("clockctl: %s: %s; ничего не отправлено\n"), path.c_str(), error.c_str());
    return false;
}

// "20261216T045000": a moment for a file name.
std::string file_stamp() {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &t);
    return buf;
}

std::vector<std::string> header(const PortSettings& s, std::uint8_t address, const std::string& identity) {
    return profile_header("clockctl config", s.name, address, identity, iso_time(wall_clock_us()));
}

// The controller's identity bytes for the header ("не прочитан" when it does not say).
std::string identity_of(UTRKDevice& device, std::uint8_t address) {
    std::uint8_t id[3] = {};
    const DeviceResult r = until_finished([&] { return device.ReadIdentity(id, address); });
    device.address = address;
    if (r != Ok) return _("не прочитан");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X", id[0], id[1], id[2]);
    return buf;
}

std::string prefix(const CliOptions& o, std::uint8_t address) {
    return o.addresses.size() > 1 ? format_text(_("адрес %d: "), int(address)) : "";
}

// Opens the link; says why not.
bool open_link(const PortSettings& s, const CliOptions& o, ClockLink& link) {
    link = open_cli_link(s, o);
    if (link.ready) return true;
    if (link.port) print_line(_("COM-порт закрыт"));
    link_close(link);
    return false;
}

// "записано channels: none -> 1,3,8": a key's change, or its value when the
// controller cannot report what it held.
std::string change_text(const char* done, const ProfileWrite& w) {
    return w.from.empty() ? format_text("%s %s: %s", done, w.key.c_str(), w.to.c_str())
                          : format_text("%s %s: %s -> %s", done, w.key.c_str(), w.from.c_str(), w.to.c_str());
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
}
}  // namespace

int run_config_save(const CliOptions& o, const PortSettings& s) {
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port, 1, 20);
    device.address = o.address;
    const std::string identity = identity_of(device, o.address);
    const ProfileRead read = read_controller_profile(device);
    link_close(link);
    if (read.result != Ok) {
        std::fprintf(stderr, _("clockctl: config save: %s: %s; файл не записан\n"), read.failed_key.c_str(),
                     read.result == BadReply ? _("контроллер дал значение, которое файл настроек не может хранить")
                                             : device_failure_text(read.result));
        return ExitFailed;
    }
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
    if (const int err = write_profile_file(o.profile_path, read.profile, header(s, o.address, identity))) {
        std::fprintf(stderr, _("clockctl: %s: не записан: %s\n"), o.profile_path.c_str(), file_error_text(err).c_str());
        return ExitFailed;
    }
    return ExitOk;
}

int run_config_diff(const CliOptions& o, const PortSettings& s) {
    ControllerProfile file;
    if (!load_profile(o.profile_path, file)) return ExitUsage;
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port, 1, 20);
    int code = ExitOk;
    for (std::uint8_t address : o.addresses) {
        device.address = address;
        const ProfileRead read = read_controller_profile(device);
        if (read.result != Ok) {
            std::fprintf(stderr, "clockctl: %s%s: %s\n", prefix(o, address).c_str(), read.failed_key.c_str(),
                         device_failure_text(read.result));
            code = ExitFailed;
            continue;
        }
        for (const ProfileDifference& d : profile_differences(read.profile, file)) {
            print_line(prefix(o, address) + format_text(_("%s: в контроллере %s, в файле %s"), d.key.c_str(),
                                                        d.controller.c_str(), d.file.c_str()));
            code = ExitFailed;
        }
        if (o.verbose)
            for (const std::string& key : profile_keys())
                if (!profile_key_readable(key) && profile_value(file, key))
                    print_line(prefix(o, address) + format_text(_("%s: не читается, в файле %s"), key.c_str(),
                                                                profile_value(file, key)->c_str()));
    }
    link_close(link);
    return code;
}

int run_config_apply(const CliOptions& o, const PortSettings& s) {
    ControllerProfile file;
    if (!load_profile(o.profile_path, file)) return ExitUsage;
    ClockLink link;
    if (!open_link(s, o, link)) return ExitNoPort;
    RunningTable device(link.port, 1, 20);
    const std::string stamp = file_stamp();
    int code = ExitOk;
    for (std::uint8_t address : o.addresses) {
        device.address = address;
        Record summary{integer_field("address", address)};
        auto report = [&](const char* status, int writes, const std::vector<std::string>& keys) {
            summary.push_back(text_field("status", status));
            summary.push_back(integer_field("writes", writes));
            summary.push_back(text_field("keys", joined(keys)));
            print_line(o.json ? json_line(summary) : text_line(summary));
        };
        const std::string identity = identity_of(device, address);
        const ProfileRead before = read_controller_profile(device);
        if (before.result != Ok) {
            std::fprintf(stderr, _("clockctl: %s%s: %s; ничего не записано\n"), prefix(o, address).c_str(),
                         before.failed_key.c_str(), device_failure_text(before.result));
            report("failed", 0, {});
            code = ExitFailed;
            continue;
        }
        const std::vector<ProfileWrite> plan = planned_writes(before.profile, file);
        if (o.dry_run) {
            std::vector<std::string> keys;
            for (const ProfileWrite& w : plan) {
                if (!o.json)
                    print_line(prefix(o, address) + change_text(_("будет записано"), w));
                keys.push_back(w.key);
            }
            report("dry-run", int(plan.size()), keys);
            continue;
        }
        // What it held, beside the file, so that the apply can be undone.
        std::string backup = o.profile_path + ".before-" + stamp;
        if (o.addresses.size() > 1) backup += "." + std::to_string(address);
        if (const int err = write_profile_file(backup, before.profile, header(s, address, identity))) {
            std::fprintf(stderr, _("clockctl: %s: нынешние настройки не сохранить (%s); ничего не записано\n"),
                         backup.c_str(), file_error_text(err).c_str());
            report("failed", 0, {});
            code = ExitFailed;
            continue;
        }
        summary.push_back(text_field("saved", backup));
        std::vector<std::string> written;
        DeviceResult failed = Ok;
        std::string failed_key;
        for (const ProfileWrite& w : plan) {
            const DeviceResult r = write_profile_key(device, file, w.key);
            if (r != Ok) {
                failed = r;
                failed_key = w.key;
                break;
            }
            written.push_back(w.key);
            if (!o.json)
                print_line(prefix(o, address) + change_text(_("записано"), w));
        }
        if (failed != Ok) {
            std::fprintf(stderr, _("clockctl: %sзапись %s не удалась: %s; записано до неё: %s\n"),
                         prefix(o, address).c_str(), failed_key.c_str(), device_failure_text(failed),
                         written.empty() ? _("ничего") : joined(written).c_str());
            report("failed", int(written.size()), written);
            code = ExitFailed;
            continue;
        }
        // Read back: the controller matches the file, or says which keys do not.
        const ProfileRead after = read_controller_profile(device);
        if (after.result != Ok) {
            std::fprintf(stderr, _("clockctl: %sобратное чтение %s не удалось: %s\n"), prefix(o, address).c_str(),
                         after.failed_key.c_str(), device_failure_text(after.result));
            report("failed", int(written.size()), written);
            code = ExitFailed;
            continue;
        }
        std::vector<std::string> still;
        for (const ProfileDifference& d : profile_differences(after.profile, file)) {
            still.push_back(d.key);
            std::fprintf(stderr, _("clockctl: %s%s: после записи в контроллере %s, в файле %s\n"), prefix(o, address).c_str(),
                         d.key.c_str(), d.controller.c_str(), d.file.c_str());
        }
        if (!still.empty()) {
            report("differs", int(written.size()), still);
            code = ExitFailed;
        } else {
            report(written.empty() ? "unchanged" : "applied", int(written.size()), written);
        }
    }
    link_close(link);
    return code;
}
