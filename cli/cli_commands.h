// What runs each clockctl command, and the exit statuses they share.
#pragma once

#include "cli_options.h"
#include "clock_alignment.h"
#include "clock_commands.h"
#include "port_settings.h"

enum CliExit { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitNoPort = 3, ExitPcUnsynchronised = 4 };

// Commands over the line or on com.ini, each opening what it needs.
// Each address of o.addresses in turn; one line (or JSON object) each.
int run_check_time(const CliOptions& o, const PortSettings& s);
// One round, or with --every a round every so many seconds until a stop.
int run_sync(const CliOptions& o, const PortSettings& s);
// How long the service waits before it tries a controller again that
// failed so many rounds in a row: first_s, doubled each time, at most the period.
long long retry_delay_s(int failures_in_a_row, int first_s, int period_s);
int run_scan(const CliOptions& o, const PortSettings& s);
int run_config_save(const CliOptions& o, const PortSettings& s);
int run_config_diff(const CliOptions& o, const PortSettings& s);
int run_config_apply(const CliOptions& o, const PortSettings& s);
int run_port_show(const CliOptions& o, const PortSettings& s);
// The serial ports and converter channels present, with what each is.
int run_ports(const CliOptions& o, const PortSettings& s);
// Writes entry 0 of com.ini as the dialog's "Применить" does.
int run_port_set(const CliOptions& o, const PortSettings& s);

// Commands with the one controller of --address, on the opened port.
DeviceResult set_time_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult read_time_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult brightness_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult sound_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult server_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult polarity_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult time_zone_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult read_channels_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult write_channels_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult read_offsets_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult write_offset_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult eeprom_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult identity_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult set_address_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult set_baud_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
DeviceResult signed_value_command(const ClockSession& s, const CliOptions& o, const LineTiming& timing);
