// com.ini: the settings of the port through which the controller is reached.
#pragma once

#include <cstdint>

struct PortSettings {
    char name[100];          // at most 99 characters; empty means none
    std::uint32_t speed;     // bit/s; 0 means not set
    std::int8_t transceiver; // 0..5, the index of the dialog's list
    std::uint8_t dtr : 1;
    std::uint8_t rts : 1;
    std::uint8_t data_bits;  // 7 or 8
    char parity;             // N, E, O, M or Z
    std::uint8_t stop_bits;  // 1 or 2
};

constexpr int kPortSettingsLines = 16;
extern PortSettings port_settings_table[kPortSettingsLines];

// Clears the table and fills it from com.ini in the working directory, one
// entry a line, whatever the line's length.
// 1 when the file could be opened (whatever it holds), else 0.
std::int16_t port_settings_read();

// Writes entry 0 as the file's only line: 0 when it is saved (on disk), else
// an errno value, and the old file is left whole. A com.ini that is a
// symbolic link is saved at its target; in a folder that cannot be written,
// a file that can is rewritten in place.
int port_settings_write();
// Makes s entry 0 and writes the file, as port_settings_write.
int port_settings_save(const PortSettings& s);

// The line that start-up writes when com.ini cannot be read.
constexpr const char kDefaultPortSettingsLine[] = "COM1 0   4800 0 0 0 8 N 1 \r\n";
// Creates com.ini with the default line; false when it cannot be written.
bool port_settings_write_default();

// Parses one line into a record (defaults applied); false leaves it cleared.
bool port_settings_parse_line(const char* line, PortSettings& out);
