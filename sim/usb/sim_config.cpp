/*
 * Turns the device list text into one SimDeviceConfig per device: the text is cut at ';' into
 * devices and at ',' into key=value pairs, and each pair overwrites a default. Parsing goes on
 * after a bad entry, so error ends up with the last refusal and the returned list may hold
 * half-filled devices. The caller must pass error in empty and test it before using the list.
 */
#include "sim_config.h"

#include "language.h"
#include "usb_requests.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {
// Empty pieces are dropped, so "a;;b" gives two items, and "" or ";" gives none.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// A refusal naming the value, in the reader's language (the host program
// chose it; this library only looks its texts up).
std::string refusal(const char* format, const std::string& value) {
    // A longer message is cut to 255 bytes; format must hold exactly one %s.
    char text[256];
    std::snprintf(text, sizeof text, format, value.c_str());
    return text;
}

bool parse_line(const std::string& v, SimDeviceConfig& d) {
    // 4800-8N1
    const auto dash = v.find('-');
    // Exactly three characters must follow the first dash: in 4800-8N1 the dash is at 4 and the
    // size is 8.
    if (dash == std::string::npos || v.size() != dash + 4) return false;
    d.line_baud = std::uint32_t(std::strtoul(v.substr(0, dash).c_str(), nullptr, 10));
    const char bits = v[dash + 1], parity = v[dash + 2], stop = v[dash + 3];
    if (d.line_baud == 0 || (bits != '7' && bits != '8') || (stop != '1' && stop != '2')) return false;
    d.line_format = usb_format_bits(std::uint8_t(bits - '0'), parity, std::uint8_t(stop - '0'));
    return true;
}

bool parse_channel(const std::string& v, SimChannelConfig& c) {
    const auto colon = v.find(':');
    c.kind = v.substr(0, colon);
    c.target = colon == std::string::npos ? "" : v.substr(colon + 1);
    if (c.kind == "builtin") {
        // A bare "builtin" keeps the default address.
        if (!c.target.empty()) c.address = std::atoi(c.target.c_str());
        return true;
    }
    return (c.kind == "pty" || c.kind == "tcp") && !c.target.empty();
}
}  // namespace

std::vector<SimDeviceConfig> sim_usb_parse(const std::string& text, std::string& error) {
    std::vector<SimDeviceConfig> devices;
    const std::vector<std::string> entries = split(text, ';');
    // With no entries, one blank entry stands in and yields a device with the defaults.
    for (const std::string& entry : entries.empty() ? std::vector<std::string>{""} : entries) {
        SimDeviceConfig d;
        // Set before the pairs are read, so that a manufacturer key can replace it.
        d.manufacturer = kUsbManufacturer;
        for (const std::string& kv : split(entry, ',')) {
            const auto eq = kv.find('=');
            // Without '=' the whole piece is the key and the value is empty; further '=' signs
            // stay in the value.
            const std::string key = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
            if (key == "serial") d.serial = std::uint32_t(std::strtoul(v.c_str(), nullptr, 10));
            else if (key == "channels") {
                // A converter has one or two channels (0: it reports none).
                d.channels = v.size() == 1 && v[0] >= '0' && v[0] <= '2' ? v[0] - '0' : -1;
                if (d.channels < 0) error = refusal(_("неверное channels '%s' (0, 1 или 2)"), v);
            }
            else if (key == "crystal") d.crystal = std::uint32_t(std::strtoul(v.c_str(), nullptr, 10));
            else if (key == "vendor") d.vendor = std::uint16_t(std::strtoul(v.c_str(), nullptr, 0));
            else if (key == "manufacturer") d.manufacturer = v;
            else if (key == "product") d.product = v;
            else if (key == "strings") d.strings = v != "0";
            else if (key == "info") d.info = v != "0";
            else if (key == "plugged") d.plugged = v != "0";
            else if (key == "paced") d.paced = v != "0";
            else if (key == "txbuf") {
                const long n = std::strtol(v.c_str(), nullptr, 10);
                // The digit check refuses "16x", which strtol alone would read as 16.
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || n < 1 || n > 4096)
                    error = refusal(_("неверное txbuf '%s' (от 1 до 4096 байт)"), v);
                else
                    d.tx_buffer = int(n);
            }
            else if (key == "line") {
                if (!parse_line(v, d)) error = refusal(_("неверное line '%s' (вида 4800-8N1)"), v);
            } else if (key == "ch1" || key == "ch2") {
                // The key's last digit picks the slot: ch1 gives 0, ch2 gives 1.
                if (!parse_channel(v, d.channel[key[2] - '1'])) error = refusal(_("неверный канал '%s'"), v);
            } else {
                error = refusal(_("неизвестный ключ '%s'"), key);
            }
        }
        devices.push_back(d);
    }
    return devices;
}
