// clock-setup: the desktop program.
#include "settings_folder.h"
#include "file_errors.h"
#include "first_paint_stamp.h"
#include "language.h"
#include "load_ahead.h"
#include "ui_text.h"
#include "window_style.h"
#include "port_dialog.h"
#include "main_window.h"
#include "port.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyle>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {
// The help, translated where it is shown.
const char kUsage[] = N_(
    "вызов: clock-setup [-C DIR | --user-folder] [параметры Qt]\n"
    "  -C DIR          читать com.ini и писать port.out в DIR, как если бы запущено там\n"
    "  --user-folder   то же в $XDG_DATA_HOME/clock-setup (~/.local/share/clock-setup),\n"
    "                  создаётся, если её нет: так запускает меню; пока порт там\n"
    "                  не настроен, перед окном открывается окно настройки порта\n"
    "  --help  --version\n");

}  // namespace

int main(int argc, char** argv) {
    language_init();
    // Our own options come out of argv before Qt sees the rest.
    std::vector<char*> rest{argv[0]};
    std::string folder;
    bool menu_start = false;  // the user folder: a first start there guides
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(_(kUsage), stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("clock-setup %s\n", CLOCK_VERSION);
            return 0;
        } else if (a == "-C") {
            if (i + 1 >= argc || !argv[i + 1][0]) {
                std::fprintf(stderr, _("clock-setup: -C: нужна папка\n%s"), _(kUsage));
                return 2;
            }
            folder = argv[++i];
            menu_start = false;
        } else if (a == "--user-folder") {
            // Made (with its parents) when missing; a failure is said at the chdir.
            folder = user_settings_folder();
            make_folders(folder, 0755);
            menu_start = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (menu_start && folder.empty()) {
        std::fprintf(stderr, _("clock-setup: --user-folder: ни XDG_DATA_HOME, ни HOME не указывают папку\n"));
        return 2;
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "clock-setup: -C %s: %s\n", folder.c_str(), file_error_text(errno).c_str());
        return 2;
    }
    int qt_argc = int(rest.size());
    rest.push_back(nullptr);
    std::thread fonts = load_font_configuration_ahead();
    QApplication app(qt_argc, rest.data());
    if (fonts.joinable()) fonts.join();
    // The style Qt or the user chose, its menu bar overflow icon made when drawn.
    QApplication::setStyle(new WindowStyle(QApplication::style()->name()));
    // Qt takes the whole locale; numbers stay written with a point.
    std::setlocale(LC_NUMERIC, "C");
    use_qt_texts_in_our_language();
    try {
        // Started from the menu or in a folder of its own, a first start
        // without com.ini is guided by the port dialog, not by boxes.
        MainWindow main_window(nullptr, StartUp::GuideWhenNew);
        std::unique_ptr<PortDialog> port_dialog;
        main_window.after_first_frame = [&] {
            port_dialog = std::make_unique<PortDialog>(main_window.state, &main_window);
            main_window.attach_port_dialog(port_dialog.get());
        };
        stamp_first_paint_when_asked(&main_window);
        main_window.show();
        app.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), QString());
    }
    return 0;
}
