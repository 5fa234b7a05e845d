// clockctl: the controller's commands from a terminal or a script.
#include "cli_commands.h"
#include "cli_options.h"
#include "cli_port.h"
#include "clock_commands.h"
#include "port.h"
#include "port_settings.h"
#include "ticks.h"
#include "traffic_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
bool verbose = false;
void show_diagnostic(const char* text, int) {
    if (verbose) std::fprintf(stderr, "clockctl: %s\n", text);
}

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int run(const CliOptions& o, UTRKDevice& device, bool ready, const LineTiming& timing);

void print_port_settings(const PortSettings& s) {
    // Space parity is stored as "Z"; people and scripts know it as "S".
    const char parity = s.parity == 'Z' ? 'S' : (s.parity > ' ' && s.parity < 0x7F ? s.parity : '?');
    std::printf("name=%s\nspeed=%u\ndata-bits=%u\nparity=%c\nstop-bits=%u\ntransceiver=%d\ndtr=%u\nrts=%u\n", s.name,
                unsigned(s.speed), unsigned(s.data_bits), parity, unsigned(s.stop_bits), int(s.transceiver),
                unsigned(s.dtr), unsigned(s.rts));
}

// Writes entry 0 of com.ini as the dialog's "Применить" does.
int port_set(const CliOptions& o) {
    CliOptions with_name = o;
    with_name.port = o.port_name;
    PortSettings s;
    cli_port_settings(with_name, s);
    if (const int err = port_settings_save(s)) {
        std::fprintf(stderr, "clockctl: com.ini not saved: %s\n", std::strerror(err));
        return ExitFailed;
    }
    return ExitOk;
}
}  // namespace

int main(int argc, char** argv) {
    const CliParse parsed = parse_cli(std::vector<std::string>(argv + 1, argv + argc));
    const CliOptions& o = parsed.options;
    if (o.help) {
        std::fputs(kCliUsage, stdout);
        return ExitOk;
    }
    if (o.version) {
        std::printf("clockctl %s\n", CLOCK_VERSION);
        return ExitOk;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "clockctl: %s\n(clockctl --help lists the commands)\n", parsed.error.c_str());
        return ExitUsage;
    }
    verbose = o.verbose;
    port_set_diagnostic_hook(show_diagnostic);
    if (!o.workdir.empty() && ::chdir(o.workdir.c_str()) != 0) {
        std::fprintf(stderr, "clockctl: -C %s: %s\n", o.workdir.c_str(), std::strerror(errno));
        return ExitUsage;
    }

    if (o.command == CliCommand::PortSet) return port_set(o);
    PortSettings s;
    const bool named = cli_port_settings(o, s);
    if (o.command == CliCommand::PortShow) {
        print_port_settings(s);
        return ExitOk;
    }
    if (!named) {
        std::fprintf(stderr, "clockctl: no port is configured: give --port NAME or run in a folder with com.ini\n");
        return ExitNoPort;
    }

    log_configure(o.traffic_log, o.traffic_log_rotate);
    port_system_init();
    port_release_on_fatal_signals();
    log_port_mask = 0xFF;
    switch (o.command) {
        case CliCommand::CheckTime: return run_check_time(o, s);
        case CliCommand::Sync: return run_sync(o, s);
        case CliCommand::Scan: return run_scan(o, s);
        default: break;
    }

    ClockLink link = open_cli_link(s, o);
    if (!link.port) return ExitNoPort;
    RunningTable device(link.port, 1, 20);
    device.address = o.address;
    const int code = run(o, device, link.ready, link.timing);
    const bool ready = link.ready;
    link_close(link);
    return ready ? code : ExitNoPort;
}

namespace {
int run(const CliOptions& o, UTRKDevice& device, bool ready, const LineTiming& timing) {
    const ClockSession session{device, ready, print_line};
    // Commands that the window does not offer: announcement, then the result.
    auto extra = [&](const char* announcement, auto op, const std::string& success) {
        if (!ready) {
            print_line("COM-порт закрыт");
            return DeviceResult(kNotSent);
        }
        print_line(announcement);
        DeviceResult r;
        do r = op();
        while (r == NotFinished);
        if (r == Ok) print_line(success.empty() ? "Успешно.." : success);
        else log_device_result(session, r);
        return r;
    };

    DeviceResult r = Ok;
    switch (o.command) {
        case CliCommand::SetTime: r = o.at ? run_write_time(session, *o.at) : run_set_clock(session, timing); break;
        case CliCommand::ReadTime: r = run_read_time(session); break;
        case CliCommand::Brightness: r = run_brightness(session, o.value); break;
        case CliCommand::Sound: r = run_sound(session, o.flag); break;
        case CliCommand::Server: r = run_server_mode(session, o.flag); break;
        case CliCommand::Polarity: r = run_polarity(session, o.flag); break;
        case CliCommand::TimeZone: r = run_time_zone(session, o.value); break;
        case CliCommand::ChannelsWrite: r = run_write_channels(session, o.value); break;
        case CliCommand::ChannelsRead: {
            std::uint8_t mask = 0;
            r = run_read_channels(session, mask);
            if (r == Ok) {
                std::string on;
                for (int ch = 1; ch <= 8; ++ch)
                    if (mask & (1 << (ch - 1))) {
                        if (!on.empty()) on += ',';
                        on += std::to_string(ch);
                    }
                char buf[64];
                std::snprintf(buf, sizeof buf, "0x%02X %s", mask, on.empty() ? "-" : on.c_str());
                print_line(buf);
            }
            break;
        }
        case CliCommand::OffsetWrite: r = run_write_offset(session, o.value, o.value2); break;
        case CliCommand::OffsetRead:
            // The announcement, then each offset as it comes.
            r = run_read_offsets(session, print_line);
            break;
        case CliCommand::Eeprom: r = run_read_eeprom(session, nullptr); break;
        case CliCommand::Identity: {
            std::uint8_t id[3] = {};
            r = extra("Чтение идентификатора..", [&] { return device.ReadIdentity(id, o.value); }, "");
            if (r == Ok) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "Адрес %u (%02X), идентификатор %02X %02X %02X", id[0], id[0], id[0],
                              id[1], id[2]);
                print_line(buf);
            }
            break;
        }
        case CliCommand::SetAddress:
            r = extra("Смена адреса..", [&] { return device.SetAddress(o.value); }, "");
            break;
        case CliCommand::SetBaud:
            r = extra("Смена скорости контроллера..", [&] { return device.SetBaudRate(o.speed_arg); }, "");
            break;
        case CliCommand::SignedValue:
            r = extra("Передача значения..", [&] { return device.SendSignedValue(o.signed_arg); }, "");
            break;
        case CliCommand::PortShow:
        case CliCommand::PortSet:
        case CliCommand::CheckTime:
        case CliCommand::Sync:
        case CliCommand::Scan:
            break;  // answered before
    }
    if (r == kNotSent) return ExitNoPort;
    return r == Ok ? ExitOk : ExitFailed;
}
}  // namespace
