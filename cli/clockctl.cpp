// clockctl: the controller's commands from a terminal or a script.
#include "cli_commands.h"
#include "cli_options.h"
#include "cli_port.h"
#include "command_table.h"
#include "file_errors.h"
#include "language.h"
#include "report_format.h"
#include "settings_folder.h"
#include "traffic_log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {
// A command with the one controller of --address, on the port opened for it.
int run_on_controller(const CliCommandSpec& c, const CliOptions& o, const PortSettings& s) {
    ClockLink link = open_cli_link(s, o);
    if (!link.port) return ExitNoPort;
    RunningTable device(link.port);
    device.address = o.address;
    const ClockSession session{device, link.ready, print_line};
    const DeviceResult r = c.on_controller(session, o, link.timing);
    const bool ready = link.ready;
    link_close(link);
    if (!ready || r == kNotSent) return ExitNoPort;
    // Silence has few causes, all on this side: say which to check.
    if (r == ReplyTimeout)
        std::fprintf(stderr,
                     _("clockctl: нет ответа от адреса %u: проверьте адрес, скорость и линию; 'clockctl scan' покажет, "
                       "кто отвечает\n"),
                     unsigned(o.address));
    return r == Ok ? ExitOk : ExitFailed;
}
}  // namespace

int main(int argc, char** argv) {
    language_init();
    // A closed standard output is seen as a failed write, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The shell completion asks for its words (see packaging/clockctl.bash-completion).
    if (!args.empty() && args[0] == "--complete-words") {
        for (const std::string& w : cli_completion_words(args.size() > 1 ? args[1] : "")) print_line(w);
        return ExitOk;
    }
    const CliParse parsed = parse_cli(args);
    const CliOptions& o = parsed.options;
    if (o.help) {
        std::fputs(cli_usage().c_str(), stdout);
        return ExitOk;
    }
    if (o.version) {
        std::printf("clockctl %s\n", CLOCK_VERSION);
        return ExitOk;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, _("clockctl: %s\n(clockctl --help перечисляет команды)\n"), parsed.error.c_str());
        return ExitUsage;
    }
    cli_show_diagnostics(o.verbose);
    // `port set` is where a folder's settings begin: its folder is made, with
    // any missing parents, as `git init DIR` makes its own.
    if (!o.workdir.empty() && o.command == CliCommand::PortSet) {
        if (const int made = make_folders(o.workdir, 0755)) {
            std::fprintf(stderr, "clockctl: -C %s: %s\n", o.workdir.c_str(), file_error_text(made).c_str());
            return ExitUsage;
        }
    }
    if (!o.workdir.empty() && ::chdir(o.workdir.c_str()) != 0) {
        std::fprintf(stderr, "clockctl: -C %s: %s\n", o.workdir.c_str(), file_error_text(errno).c_str());
        return ExitUsage;
    }

    // Without a folder or a port of its own, a com.ini that the working
    // folder lacks is the window's.
    if (o.workdir.empty() && !o.port) port_settings_use_file(settings_file_in_use());
    if (o.verbose) std::fprintf(stderr, _("clockctl: настройки порта: %s\n"), settings_file_path().c_str());

    // A com.ini that is missing is no error (the command line may name the
    // port); one that cannot be read as a settings file is.
    if (!port_settings_read() && port_settings_read_error() != ENOENT) {
        std::fprintf(stderr, "clockctl: %s\n", port_settings_error_text(port_settings_read_error()));
        return ExitNoPort;
    }
    const CliCommandSpec& command = cli_command(o.command);
    PortSettings s;
    const bool named = cli_port_settings(o, s);
    // The command line's values are checked as they are parsed: a value no
    // port can be set to comes from com.ini, whose first line holds entry 0.
    if (const std::string wrong = impossible_setting(s); !wrong.empty() && o.command != CliCommand::Ports &&
                                                               (named || o.command == CliCommand::PortSet)) {
        std::fprintf(stderr, _("clockctl: com.ini, строка 1: %s; %s\n"), wrong.c_str(),
                     o.command == CliCommand::PortSet
                         ? _("укажите верное значение параметром port set")
                         : _("исправьте его командой 'clockctl port set NAME' с параметрами или в окне настройки порта"));
        return ExitNoPort;
    }
    if (command.run && !command.opens_port) return command.run(o, s);
    if (!named) {
        std::fprintf(stderr, _("clockctl: порт не задан: укажите --port NAME или запустите в папке с com.ini (искали: %s)\n"),
                     o.workdir.empty() && !o.port ? settings_places_text().c_str() : settings_file_path().c_str());
        return ExitNoPort;
    }

    log_configure(o.traffic_log, o.traffic_log_rotate);
    port_system_init();
    log_port_mask = 0xFF;
    // The command works without its traffic log; that it is missing is said once.
    if (const int err = log_open_error())
        std::fprintf(stderr,
                     _("clockctl: port.out не записать в %s: %s; обмен не записывается (-C DIR работает в другой "
                       "папке, --traffic-log off оставляет журнал в покое)\n"),
                     o.workdir.empty() ? _("этой папке") : o.workdir.c_str(), file_error_text(err).c_str());
    return command.run ? command.run(o, s) : run_on_controller(command, o, s);
}
