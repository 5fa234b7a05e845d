// "Файл" → the controller's settings saved to a file, and a file's settings
// loaded into the controller after the user saw what would change. The
// exchanges run on the command worker like every other command.
#include "main_window.h"
#include "ui_text.h"
#include "file_errors.h"
#include "message_box.h"
#include "port_settings.h"
#include "atomic_file.h"
#include "profile_apply.h"
#include "profile_file.h"
#include "profile_transfer.h"

#include <QFile>
#include <QPlainTextEdit>

#include <cstring>
#include <ctime>
#include <memory>

namespace {
// Moves a settings profile between a file and the controller in either direction. Each handler
// asks for a file name on the window's side, then hands command() two functions: one that talks to
// the device through the ClockSession and returns a DeviceResult, and one that shows the outcome
// in the window. Saving needs one such command. Loading chains two, the first building a plan of
// writes and the second, started only after the user confirms, carrying it out. The plan, the
// parsed file and the backup description are shared between these steps.
const char* kGood = "#1b7a1b";
const char* kBad = "#b00020";

// Reads the controller's settings, saying so in the log; false on a failure (said too).
bool read_settings(const ClockSession& s, ProfileRead& read) {
    if (!s.port_ready) {
        s.log(_("COM-порт закрыт"));
        // The caller returns read.result as the command's result, so it needs a failure value
        // here, where no read takes place to set one.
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

// An empty file name ends the save before any command starts. The path and port name are copied
// into the command, so it depends on neither the dialog nor the port table later.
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
            // localtime_r fills a local struct, whereas localtime would use a static buffer shared
            // by all threads.
            localtime_r(&now, &t);
            // The text takes 19 characters and a terminating zero, 20 of the 32 bytes.
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
            const std::vector<std::string> header =
                profile_header("clock-setup", port, s.device.address, "", when);
            // Zero means the file was written; any other value is the error that file_error_text
            // puts into words.
            if (const int err = write_profile_file(path, read.profile, header)) {
                s.log(format_text(_("Файл не записан: %s: %s"), path.c_str(), file_error_text(err).c_str()));
                return DiskWriteError;
            }
            s.log(format_text(_("Настройки сохранены в %s"), path.c_str()));
            return Ok;
        },
        [this](DeviceResult r) { show_result_line(QString::fromStdString(last_line_), r == Ok ? kGood : kBad); });
}

// The file is parsed before any command, so a rejected one costs no exchange with the controller.
// An equal profile or a refused confirmation ends the load with nothing written.
void MainWindow::on_load_profile() {
    build_extended_view();
    const QString chosen = message_boxes().file_to_open(this, qtext("Загрузить настройки в контроллер"));
    if (chosen.isEmpty()) return;
    const std::string path = QFile::encodeName(chosen).toStdString();
    // Held by shared_ptr because the lambdas below use it after this method has returned.
    auto file = std::make_shared<ControllerProfile>();
    std::string error;
    if (!read_profile_file(path, *file, error)) {
        const QString line = QString::fromStdString(format_text(_("Файл настроек не принят: %s: %s"), path.c_str(), error.c_str()));
        log_box->appendPlainText(line);
        show_result_line(line, kBad);
        return;
    }
    // First what would change; the user decides; then the backup, the
    // writes and a read back, as clockctl config apply makes them.
    auto plan = std::make_shared<ApplyPlan>();
    // The stamp is taken once and kept, so the name in a backup failure message is built from the
    // same values the apply step received.
    auto backup = std::make_shared<const ApplyBackup>(
        ApplyBackup{path, file_stamp(), "clock-setup", port_settings_table[0].name});
    command(
        [file, plan, backup](const ClockSession& s) -> DeviceResult {
            if (!s.port_ready) {
                s.log(_("COM-порт закрыт"));
                return kNotSent;
            }
            s.log(_("Чтение настроек контроллера.."));
            *plan = plan_profile_apply(s.device, s.device.address, *file);
            if (plan->before.result == Ok) return Ok;
            s.log(format_text(_("Настройки не прочитаны (%s): %s"), plan->before.failed_key.c_str(),
                              device_failure_text(plan->before.result)));
            return plan->before.result;
        },
        [this, file, plan, backup](DeviceResult r) {
            if (r != Ok) {
                show_result_line(QString::fromStdString(last_line_), kBad);
                return;
            }
            // With nothing to write there is no question to ask and no second command.
            if (plan->writes.empty()) {
                const QString line = qtext("Настройки контроллера совпадают с файлом");
                log_box->appendPlainText(line);
                show_result_line(line, kGood);
                return;
            }
            QString changes;
            // One line per write: a key k going from 0 to 1 gives "k: 0 → 1", and with an empty
            // old value just "k: 1".
            for (const ProfileWrite& w : plan->writes)
                changes += QString::fromStdString("\n" + w.key + ": " + (w.from.empty() ? "" : w.from + " → ") + w.to);
            if (!message_boxes().confirm(this, qtext("Загрузить настройки в контроллер"),
                                         qtext("Записать в контроллер:") + changes)) {
                const QString line = qtext("Загрузка настроек отменена");
                log_box->appendPlainText(line);
                show_result_line(line, kBad);
                return;
            }
            // Reuses the plan the user has just confirmed instead of computing a new one, so the
            // writes requested are those that were listed.
            command(
                [file, plan, backup](const ClockSession& s) -> DeviceResult {
                    ApplyHooks hooks;
                    hooks.stopping = [&s] { return s.stopping(); };
                    hooks.before_write = [&s](const ProfileWrite& w) {
                        s.log(format_text(_("Запись %s: %s"), w.key.c_str(), w.to.c_str()));
                    };
                    const ApplyOutcome out = apply_profile_plan(s.device, *plan, *file, *backup, hooks);
                    // Logged before the stage is looked at, so that after a failed write or read
                    // back the user still learns where the old settings are.
                    if (!out.backup.empty()) s.log(format_text(_("Прежние настройки сохранены в %s"), out.backup.c_str()));
                    const std::string written = out.written.empty() ? _("ничего") : joined_keys(out.written, ", ");
                    // The four stages listed return here; any other goes on to the status checks
                    // below.
                    switch (out.stage) {
                        case ApplyStage::Backup:
                            s.log(format_text(_("Прежние настройки не сохранить в %s: %s; ничего не записано"),
                                              backup_name(*backup, plan->address).c_str(),
                                              file_error_text(out.backup_error).c_str()));
                            return DiskWriteError;
                        case ApplyStage::Stopped: return kNotSent;
                        case ApplyStage::Write:
                            // Names the keys already written, since a failure midway leaves the
                            // controller with part of the new settings.
                            s.log(format_text(_("%s; записано до этого: %s"), device_failure_text(out.result), written.c_str()));
                            return out.result;
                        case ApplyStage::ReadBack:
                            s.log(format_text(_("Настройки не прочитаны (%s): %s"), out.failed_key.c_str(),
                                              device_failure_text(out.result)));
                            return out.result;
                        default: break;
                    }
                    if (out.status == ApplyStatus::Differs) {
                        std::vector<std::string> still;
                        for (const ProfileDifference& d : out.still) still.push_back(d.key);
                        s.log(format_text(_("После записи отличаются: %s"), joined_keys(still, ", ").c_str()));
                        // The exchanges themselves went through, but values that still differ make
                        // the load count as failed.
                        return BadReply;
                    }
                    // Not a failure: the unverified keys are named in the log, and the load still
                    // ends with Ok.
                    if (out.status == ApplyStatus::Sent)
                        s.log(format_text(_("Отправлено, но не проверено (контроллер их не сообщает): %s"),
                                          joined_keys(out.sent_only, ", ").c_str()));
                    s.log(format_text(_("Настройки загружены: записано %zu"), out.written.size()));
                    return Ok;
                },
                [this](DeviceResult r) {
                    show_result_line(QString::fromStdString(last_line_), r == Ok ? kGood : kBad);
                });
        });
}
