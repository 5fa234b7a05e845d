// "Файл" → the controller's settings saved to a file, and a file's settings
// loaded into the controller after the user saw what would change. The
// exchanges run on the command worker like every other command.
#include "main_window.h"
#include "ui_text.h"
#include "file_errors.h"
#include "message_box.h"
#include "port_settings.h"
#include "profile_file.h"
#include "profile_transfer.h"

#include <QFile>
#include <QPlainTextEdit>

#include <cstring>
#include <ctime>
#include <memory>

namespace {
const char* kGood = "#1b7a1b";
const char* kBad = "#b00020";

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
}

// Reads the controller's settings, saying so in the log; false on a failure (said too).
bool read_settings(const ClockSession& s, ProfileRead& read) {
    if (!s.port_ready) {
        s.log(_("COM-порт закрыт"));
        read.result = kNotSent;
        return false;
    }
    s.log(_("Чтение настроек контроллера.."));
    read = read_controller_profile(s.device);
    if (read.result == Ok) return true;
    s.log(format_text(_("Настройки не прочитаны (%s): %s"), read.failed_key.c_str(), device_failure_text(read.result)));
    return false;
}
}  // namespace

void MainWindow::on_save_profile() {
    build_extended_view();
    const QString chosen = message_boxes().file_to_save(this, qtext("Сохранить настройки контроллера"));
    if (chosen.isEmpty()) return;
    const std::string path = QFile::encodeName(chosen).toStdString();
    const std::string port = port_settings_table[0].name;
    command(
        [path, port](const ClockSession& s) -> DeviceResult {
            ProfileRead read;
            if (!read_settings(s, read)) return read.result;
            char when[32];
            const time_t now = time(nullptr);
            struct tm t {};
            localtime_r(&now, &t);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
            const std::vector<std::string> header =
                profile_header("clock-setup", port, s.device.address, "", when);
            if (const int err = write_profile_file(path, read.profile, header)) {
                s.log(format_text(_("Файл не записан: %s: %s"), path.c_str(), file_error_text(err).c_str()));
                return DiskWriteError;
            }
            s.log(format_text(_("Настройки сохранены в %s"), path.c_str()));
            return Ok;
        },
        [this](DeviceResult r) { show_result_line(QString::fromStdString(last_line_), r == Ok ? kGood : kBad); });
}

void MainWindow::on_load_profile() {
    build_extended_view();
    const QString chosen = message_boxes().file_to_open(this, qtext("Загрузить настройки в контроллер"));
    if (chosen.isEmpty()) return;
    const std::string path = QFile::encodeName(chosen).toStdString();
    auto file = std::make_shared<ControllerProfile>();
    std::string error;
    if (!read_profile_file(path, *file, error)) {
        const QString line = QString::fromStdString(format_text(_("Файл настроек не принят: %s: %s"), path.c_str(), error.c_str()));
        log_box->appendPlainText(line);
        show_result_line(line, kBad);
        return;
    }
    // First what would change; the user decides; then the writes and a read back.
    auto plan = std::make_shared<std::vector<ProfileWrite>>();
    command(
        [file, plan](const ClockSession& s) -> DeviceResult {
            ProfileRead read;
            if (!read_settings(s, read)) return read.result;
            *plan = planned_writes(read.profile, *file);
            return Ok;
        },
        [this, file, plan](DeviceResult r) {
            if (r != Ok) {
                show_result_line(QString::fromStdString(last_line_), kBad);
                return;
            }
            if (plan->empty()) {
                const QString line = qtext("Настройки контроллера совпадают с файлом");
                log_box->appendPlainText(line);
                show_result_line(line, kGood);
                return;
            }
            QString changes;
            for (const ProfileWrite& w : *plan)
                changes += QString::fromStdString("\n" + w.key + ": " + (w.from.empty() ? "" : w.from + " → ") + w.to);
            if (!message_boxes().confirm(this, qtext("Загрузить настройки в контроллер"),
                                         qtext("Записать в контроллер:") + changes)) {
                const QString line = qtext("Загрузка настроек отменена");
                log_box->appendPlainText(line);
                show_result_line(line, kBad);
                return;
            }
            command(
                [file, plan](const ClockSession& s) -> DeviceResult {
                    std::vector<std::string> written;
                    for (const ProfileWrite& w : *plan) {
                        if (s.stopping()) return kNotSent;
                        s.log(format_text(_("Запись %s: %s"), w.key.c_str(), w.to.c_str()));
                        const DeviceResult r = write_profile_key(s.device, *file, w.key);
                        if (r != Ok) {
                            s.log(format_text(_("%s; записано до этого: %s"), device_failure_text(r),
                                              written.empty() ? _("ничего") : joined(written).c_str()));
                            return r;
                        }
                        written.push_back(w.key);
                    }
                    ProfileRead after;
                    if (!read_settings(s, after)) return after.result;
                    std::vector<std::string> still;
                    for (const ProfileDifference& d : profile_differences(after.profile, *file)) still.push_back(d.key);
                    if (!still.empty()) {
                        s.log(format_text(_("После записи отличаются: %s"), joined(still).c_str()));
                        return BadReply;
                    }
                    s.log(format_text(_("Настройки загружены: записано %zu"), written.size()));
                    return Ok;
                },
                [this](DeviceResult r) {
                    show_result_line(QString::fromStdString(last_line_), r == Ok ? kGood : kBad);
                });
        });
}
