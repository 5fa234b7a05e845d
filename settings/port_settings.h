// com.ini: the settings of the port through which the controller is reached.
#pragma once

#include <cstdint>
#include <string>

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

// The file that port_settings_read reads and port_settings_write saves:
// "com.ini" (in the working folder) until told another.
void port_settings_use_file(const std::string& path);
const std::string& port_settings_file();

// Clears the table and fills it from com.ini in the working directory, one
// entry a line, whatever the line's length. The file is read without
// waiting on it, and only when it is a regular file of at most 64 KiB.
// 1 when it could be read (whatever it holds), else 0, and
// port_settings_read_error says why.
std::int16_t port_settings_read();
int port_settings_read_error();

// Errors of reading and saving beside the errno values.
constexpr int kSettingsNotRegular = -2;   // a FIFO, a device, a folder
constexpr int kSettingsTooLarge = -3;     // over 64 KiB
constexpr int kSettingsForeignLink = -4;  // a link another user controls
// What a read or save error means, naming com.ini.
const char* port_settings_error_text(int err);

// Writes entry 0 and, after it, the file's other lines as they were read:
// 0 when it is saved (on disk), else an errno value or a kSettings code,
// and the old file is left whole. A com.ini that is a symbolic link is saved
// at its target (a link of another user's is not followed); in a folder
// that cannot be written, a file that can is rewritten in place. The file
// keeps its mode and its owner.
int port_settings_write();
// Makes s entry 0 and writes the file, as port_settings_write.
int port_settings_save(const PortSettings& s);

// The line that start-up writes when com.ini cannot be read.
constexpr const char kDefaultPortSettingsLine[] = "COM1 0   4800 0 0 0 8 N 1 \r\n";
// Creates com.ini with the default line; false when it cannot be written.
bool port_settings_write_default();

// Parses one line into a record (defaults applied); false leaves it cleared.
bool port_settings_parse_line(const char* line, PortSettings& out);
