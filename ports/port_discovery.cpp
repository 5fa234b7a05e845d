/*
 * Builds a table of at most 16 port names, with a map from name to description beside it.
 * port_enumerate clears both, then lets list_serial walk the tty folder and list_converters walk
 * the USB buses. Both put their finds in through add, serial ports first, so converters get only
 * the places left. The table is sorted last, and the descriptions, keyed by name, are not
 * disturbed by that. The lookups read what the last port_enumerate left and touch no device;
 * nothing here locks the shared table, map or folders.
 */
#include "port_discovery.h"
#include "language.h"

#include "port_slot.h"
#include "transport.h"
#include "usb_binding.h"
#include "usb_port.h"
#include "usb_requests.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

char present_ports[kPresentPorts][kPresentNameSize] = {};
int present_port_count = 0;

namespace {
std::string tty_root = "/sys/class/tty";
std::string by_id_root = "/dev/serial/by-id";
// What each port of the list is, where the system says it: by name.
std::map<std::string, std::string> descriptions;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Gives "" when the file is missing or empty, so callers treat an absent sysfs attribute and an
// empty one alike.
std::string first_line(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// A description is shown on terminals and in JSON, and its words come from
// devices: control characters and bytes that are not UTF-8 become '?'.
std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 110xxxxx starts two bytes, 1110xxxx three, 11110xxx
        // four. A continuation byte or 0xF8 and above gets 0 and is replaced.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!whole || (length == 1 && (c < 0x20 || c == 0x7F))) {
            // Only one byte is given up, and the scan resumes at the next. The bytes C3 41 thus
            // become "?A": the A after the broken sequence is kept.
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

void add(const char* name, const std::string& description = {}) {
    // With the table full the name is dropped without a sign to the caller, and no description is
    // stored for it either.
    if (present_port_count >= kPresentPorts) return;
    // The key is cut to the same 19 characters as the table entry, so that port_description finds
    // a long name as it stands in the list.
    if (!description.empty())
        descriptions[std::string(name, strnlen(name, kPresentNameSize - 1))] = printable(description);
    // A longer name is cut to 19 characters.
    const size_t n = strnlen(name, kPresentNameSize - 1);
    std::memcpy(present_ports[present_port_count], name, n);
    present_ports[present_port_count][n] = 0;
    ++present_port_count;
}

// Names with their digit runs compared as numbers: ttyS2 before ttyS10.
bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ei = a.find_first_not_of("0123456789", i), ej = b.find_first_not_of("0123456789", j);
            if (ei == std::string::npos) ei = a.size();
            if (ej == std::string::npos) ej = b.size();
            // Leading zeros aside, the longer run is the larger number.
            size_t si = a.find_first_not_of('0', i), sj = b.find_first_not_of('0', j);
            // A run made up of zeros alone has no significant digit; the start is then held at the
            // end of the run, which leaves an empty number that sorts before 1.
            si = std::min(si, ei);
            sj = std::min(sj, ej);
            // For ttyS2 and ttyS10 the runs have lengths 1 and 2, which settles it. Runs of equal
            // length compare as text, which for digits is the order of the numbers, and no run is
            // too long to convert.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            if (const int c = a.compare(si, ei - si, b, sj, ej - sj)) return c < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // One name is used up here. The one with less left over comes first, so ttyS sorts before
    // ttyS1.
    return a.size() - i < b.size() - j;
}

// The device's own words: the product (and maker) of the USB device a tty
// hangs on, found in the first folder above the tty's device that has them.
std::string usb_product(const std::string& tty) {
    char real[4096];
    const std::string device = tty_root + "/" + tty + "/device";
    // The device entry is a symbolic link. Its real path is needed because the steps upwards below
    // cut folders off the text of the path.
    if (!realpath(device.c_str(), real)) return {};
    std::string dir = real;
    // Looks at the device's own folder and at most three above it, nearest first, so that the
    // search does not climb to a hub further up that has a product name too.
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        const std::string product = first_line(dir + "/product");
        if (!product.empty()) {
            const std::string maker = first_line(dir + "/manufacturer");
            // The maker is put in front only when the product does not name it already: maker
            // "Acme" gives "Acme Serial" both for "Serial" and for "Acme Serial".
            return maker.empty() || product.find(maker) != std::string::npos ? product : maker + " " + product;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return {};
}

// The stable names udev gives the device (/dev/serial/by-id/...), if any.
std::string by_id_name(const std::string& tty) {
    std::string found;
    if (DIR* dir = opendir(by_id_root.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string link = by_id_root + "/" + e->d_name;
            char target[4096];
            // readlink writes no terminator, hence the byte kept back for the one set below.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            const char* base = std::strrchr(target, '/');
            // Several links may lead to one tty. The first in character order is taken, so the
            // answer does not hang on the order in which readdir gives them.
            if (std::strcmp(base ? base + 1 : target, tty.c_str()) == 0 && (found.empty() || link < found))
                found = link;
        }
        closedir(dir);
    }
    return found;
}

// Joins what is known, as in "product, /dev/ttyUSB0, by-id path". The /dev path is there in every
// case, so a serial port in the list has a description even when the other two are not found.
std::string describe_serial(const std::string& tty) {
    std::string text = "/dev/" + tty;
    if (const std::string product = usb_product(tty); !product.empty()) text = product + ", " + text;
    if (const std::string id = by_id_name(tty); !id.empty()) text += ", " + id;
    return text;
}

// Serial ports with a device behind them. A ttyS whose UART type is unknown
// (0) is a phantom of the legacy driver; the active console is not offered.
void list_serial() {
    std::set<std::string> consoles;
    {
        std::ifstream f(tty_root + "/console/active");
        std::string c;
        while (f >> c) consoles.insert(c);
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(tty_root.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Virtual terminals and the like have no device entry and drop out here, as do "." and
            // "..".
            if (name[0] == '.' || !exists(tty_root + "/" + name + "/device") || consoles.count(name)) continue;
            if (name.rfind("ttyS", 0) == 0 && first_line(tty_root + "/" + name + "/type") == "0") continue;
            names.push_back(name);
        }
        closedir(dir);
    }
    // Which ports make the 16 places is chosen in natural order (COM2 before
    // COM11); the list is sorted for showing below.
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string& name : names) {
        // add would refuse the name anyway; stopping here also spares the folder searches of
        // describe_serial.
        if (present_port_count >= kPresentPorts) break;
        std::string listed_as = name;
        // Numbers shift by one: ttyS0 is listed as COM1, ttyS10 as COM11. Names such as ttyUSB0 or
        // ttySAC0 stay as they are. The length and digit tests keep std::stoul from being given
        // text it would throw on.
        if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos)
            listed_as = "COM" + std::to_string(std::stoul(name.substr(4)) + 1);
        add(listed_as.c_str(), describe_serial(name));
    }
}

// Least significant byte first: 39 30 00 00 gives 0x3039, which is 12345. The top byte is widened
// before its shift, as a set high bit would not fit an int.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// Opens each device of the vendor to read its strings, serial number and channel count. A device
// that cannot be opened, has another maker's name or reports no channels is passed over, and the
// walk goes on.
void list_converters() {
    usb_library_load();
    for (usb0::Bus* bus = usb_get_busses_g(); bus; bus = bus->next) {
        for (usb0::Device* dev = bus->devices; dev; dev = dev->next) {
            if (present_port_count >= kPresentPorts) return;
            if (dev->descriptor.idVendor != kUsbVendorId) continue;
            usb0::Handle* h = usb_open_g(dev);
            if (!h) continue;
            char text[256];
            // A string index of 0 means the device has no such string. The order matters: text
            // holds the maker's name for the comparison first and is then overwritten with the
            // product.
            if (dev->descriptor.iManufacturer == 0 || usb_read_string(h, dev->descriptor.iManufacturer, text, 256) < 0 ||
                std::strcmp(text, kUsbManufacturer) != 0 || dev->descriptor.iProduct == 0 ||
                usb_read_string(h, dev->descriptor.iProduct, text, 256) < 0) {
                usb_close_g(h);
                continue;
            }
            const std::string product = text;
            unsigned char info[8] = {};
            // Stays in the name when the device does not answer the request for its serial number;
            // such a converter is still listed, as U_4294967295.
            std::uint32_t serial = 4294967295u;
            if (usb_control_msg_g(h, kUsbIn, USB_REQ_DEVICE_INFO, 0, 0, reinterpret_cast<char*>(info), 8,
                                  kUsbTimeoutMs) > 0)
                serial = le32(info);
            unsigned char channels = 0;
            const int r = usb_control_msg_g(h, kUsbIn, USB_REQ_PORT_COUNT, 0, 0, reinterpret_cast<char*>(&channels), 1,
                                            kUsbTimeoutMs);
            // Everything needed has been read, so the handle is closed before the answer is
            // judged, and no way out of the loop leaves it open.
            usb_close_g(h);
            if (r <= 0 || channels == 0) continue;
            char name[32];
            const std::string converter =
                format_text(_("преобразователь %s, серийный номер %lu"), product.c_str(), static_cast<unsigned long>(serial));
            // A converter with one channel is named without a channel number, U_12345; otherwise
            // the names are U_12345_1 and U_12345_2. port_absent_advice relies on both forms. The
            // longest, with a ten-digit serial number, has 14 characters and is not cut by add.
            if (channels == 1) {
                std::snprintf(name, sizeof name, "U_%lu", static_cast<unsigned long>(serial));
                add(name, converter);
            } else {
                for (int channel = 1; channel <= 2; ++channel) {
                    std::snprintf(name, sizeof name, "U_%lu_%d", static_cast<unsigned long>(serial), channel);
                    add(name, format_text(_("%s, канал %d из %d"), converter.c_str(), int(channel), int(channels)));
                }
            }
        }
    }
}

// The in-place sort of the list, a quicksort with the middle entry as pivot.
void sort_range(int lo, int hi) {
    char pivot[kPresentNameSize];
    // The pivot is a copy because the swaps below may move the entry it came from.
    std::memcpy(pivot, present_ports[(lo + hi) / 2], kPresentNameSize);
    int i = lo, j = hi;
    // Equal entries stop both scans and are swapped, which keeps i and j inside the range. After
    // the loop j is below i, and the two parts left are sorted separately.
    while (i <= j) {
        while (port_name_compare(present_ports[i], pivot) < 0) ++i;
        while (port_name_compare(present_ports[j], pivot) > 0) --j;
        if (i <= j) {
            if (i != j) std::swap(present_ports[i], present_ports[j]);
            ++i;
            --j;
        }
    }
    if (lo < j) sort_range(lo, j);
    if (i < hi) sort_range(i, hi);
}
}  // namespace

// Only stores the folders; the list changes at the next port_enumerate.
void port_discovery_set_root(const std::string& sys_class_tty, const std::string& serial_by_id) {
    tty_root = sys_class_tty;
    by_id_root = serial_by_id;
}

const char* port_description(const char* name) {
    // The match is exact, case included, unlike that of port_exists: "com1" finds nothing where
    // "COM1" is listed.
    const auto it = descriptions.find(name);
    return it == descriptions.end() ? "" : it->second.c_str();
}

int port_name_compare(const char* a, const char* b) {
    // COM2 comes before COM10, which strcmp would turn round. A COM name against another kind goes
    // by characters, so COM names precede U_ names, and those precede tty names.
    if (std::strncmp(a, "COM", 3) == 0 && std::strncmp(b, "COM", 3) == 0) {
        const std::int32_t x = port_name_number(a + 3), y = port_name_number(b + 3);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return std::strcmp(a, b) < 0 ? -1 : std::strcmp(a, b) > 0 ? 1 : 0;
}

int port_enumerate() {
    present_port_count = 0;
    // port_exists looks through all 16 entries whatever the count, so names left from an earlier
    // list must be wiped, not just counted out.
    std::memset(present_ports, 0, sizeof present_ports);
    descriptions.clear();
    list_serial();
    if (present_port_count < kPresentPorts) list_converters();
    if (present_port_count > 1) sort_range(0, present_port_count - 1);
    return 1;
}

bool port_name_is_listed(const char* name) {
    // Must come before the lookup: a path can belong to the serial transport too, as
    // port_absent_advice allows for.
    if (name[0] == '/') return false;
    return transport_for_name(name).listed;
}

int port_exists(const char* name) {
    for (const auto& entry : present_ports)
        if (strcasecmp(entry, name) == 0) return 1;
    return 0;
}

std::string port_absent_advice(const char* name) {
    const Transport& t = transport_for_name(name);
    if (t.kind != UsbConverter && t.kind != Serial) return {};
    std::string present, same_converter;
    std::string prefix;
    if (t.kind == UsbConverter) prefix = "U_" + std::to_string(usb_port_name_parse(name).serial);
    for (int i = 0; i < present_port_count; ++i) {
        const std::string p = present_ports[i];
        present += (present.empty() ? "" : ", ") + p;
        // The underscore belongs to the comparison: without it U_12 would also claim the channels
        // of converter 123.
        if (!prefix.empty() && (p == prefix || p.rfind(prefix + "_", 0) == 0))
            same_converter += (same_converter.empty() ? "" : ", ") + p;
    }
    std::string text;
    // The converter is there and only the channel is wrong. For U_12_3 with U_12_1 and U_12_2
    // listed, the answer names converter 12 and these two channels, and other ports are left out.
    // substr(2) takes off the "U_".
    if (!same_converter.empty())
        return format_text(_("у преобразователя %s нет такого канала; его каналы: %s"), prefix.substr(2).c_str(), same_converter.c_str());
    if (t.kind == UsbConverter)
        text = format_text(_("преобразователь %s не найден"), prefix.substr(2).c_str());
    else
        text = format_text(name[0] == '/' ? _("устройства %s нет в системе") : _("порта %s нет в системе"), name);
    return text + (present.empty() ? std::string(_("; портов и преобразователей не найдено")) : format_text(_("; найдены: %s"), present.c_str()));
}
