#include "port_settings.h"

#include "port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

PortSettings port_settings_table[kPortSettingsLines];

namespace {
constexpr const char kFileName[] = "com.ini";
constexpr int kPieceLength = 79;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void set_defaults(PortSettings& s) {
    std::memset(&s, 0, sizeof s);
    s.transceiver = 0;
    s.dtr = 1;
    s.rts = 0;
    s.data_bits = 8;
    s.parity = 'N';
    s.stop_bits = 1;
}

// Writes `content` to a fresh file beside com.ini and renames it over.
bool replace_file(const std::string& content) {
    const std::string temp = std::string(kFileName) + ".tmp." + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), kFileName) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}
}  // namespace

bool port_settings_parse_line(const char* line, PortSettings& out) {
    std::memset(&out, 0, sizeof out);
    PortSettings s;
    set_defaults(s);
    unsigned long reserved = 0, speed = 0;
    long transceiver = s.transceiver, dtr = s.dtr, rts = s.rts, data_bits = s.data_bits;
    long stop_bits = s.stop_bits;
    char parity = s.parity;

    const char* p = line;
    while (*p == ' ') ++p;
    const bool name_form = !is_hex(p[0]) || ((p[0] == 'C' || p[0] == 'c') && (p[1] == 'O' || p[1] == 'o'));
    if (name_form) {
        const char* space = std::strchr(p, ' ');
        if (!space || space == p) return false;  // a name alone, or a blank line
        size_t len = std::min<size_t>(size_t(space - p), sizeof s.name - 1);
        std::memcpy(s.name, p, len);
        s.name[len] = 0;
        std::sscanf(space + 1, "%lu %lu %ld %ld %ld %ld %c %ld", &reserved, &speed, &transceiver, &dtr, &rts,
                    &data_bits, &parity, &stop_bits);
    } else {
        unsigned long number = 0;
        std::sscanf(p, "%lX %lu %lu %ld %ld %ld %ld %c %ld", &number, &reserved, &speed, &transceiver, &dtr, &rts,
                    &data_bits, &parity, &stop_bits);
        if (number != 0) std::snprintf(s.name, sizeof s.name, "com%d", int(number));
    }
    s.speed = std::uint32_t(speed);
    s.transceiver = std::int8_t(transceiver & 0xFF);
    s.dtr = std::uint8_t(dtr & 1);
    s.rts = std::uint8_t(rts & 1);
    s.data_bits = std::uint8_t(data_bits & 0xFF);
    s.parity = parity;
    s.stop_bits = std::uint8_t(stop_bits & 0xFF);
    out = s;
    return true;
}

std::int16_t port_settings_read() {
    std::memset(port_settings_table, 0, sizeof port_settings_table);
    std::FILE* f = std::fopen(kFileName, "rb");
    if (!f) return 0;
    char piece[kPieceLength + 1];
    for (int i = 0; i < kPortSettingsLines; ++i) {
        // A line is taken in pieces of at most 79 characters; the rest of a
        // longer line counts as the next line.
        if (!std::fgets(piece, sizeof piece, f)) break;
        port_settings_parse_line(piece, port_settings_table[i]);
    }
    std::fclose(f);
    return 1;
}

void port_settings_write() {
    const PortSettings& s = port_settings_table[0];
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s 0 %6d %d %d %d %d %c %d\r\n", s.name, int(s.speed),
                          int(s.transceiver), int(s.dtr), int(s.rts), int(s.data_bits), s.parity,
                          int(s.stop_bits));
    if (n <= 0) return;
    replace_file(std::string(line, size_t(std::min<int>(n, sizeof line - 1))));
}

bool port_settings_write_default() {
    return replace_file(std::string(kDefaultPortSettingsLine, sizeof kDefaultPortSettingsLine - 1));
}

void port_settings_apply(std::uint16_t port, const PortSettings& s) {
    port_set_params(port, s.speed, s.data_bits, s.parity, s.stop_bits);
    port_set_transceiver(port, std::uint8_t(s.transceiver));
    if (s.dtr) port_set_lines(port, kLineDtr);
    else port_clear_lines(port, kLineDtr);
    if (s.rts) port_set_lines(port, kLineRts);
    else port_clear_lines(port, kLineRts);
}
