// A simulated USB-RS485 converter behind the libusb 0.1 C interface. Loaded
// instead of the real library through LD_LIBRARY_PATH; behind each channel
// sits a controller (built in, or a pseudo-terminal or TCP peer).
//
// Faults on request: CLOCK_SIM_USB_CONTROL names a file to which lines are
// appended: "unplug SERIAL", "plug SERIAL", "fail SERIAL N" (the next N
// requests fail), "fail SERIAL always", "ok SERIAL", "short SERIAL N" (the
// next N data reads hand over one byte less than they could, none of one),
// "stall SERIAL MS" (the next request takes MS: the bus held up). A line is
// applied at the next call into the library after it was written.
// CLOCK_SIM_USB_LOG names a file that gets a line per control request:
// "SERIAL TYPE REQUEST VALUE INDEX SIZE -> RESULT" (numbers in hex), one
// per frame the built-in controller handled: "SERIAL frame BYTES ; NOTE",
// and "SERIAL stalled MS ms" when a stall begins.
#include "controller.h"
#include "language.h"
#include "sim_config.h"
#include "usb_binding.h"
#include "usb_requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kIoError = -5, kNoDevice = -19, kStall = -32;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A byte on the line and the moment (monotonic) it has arrived.
struct LineByte {
    std::uint8_t byte;
    std::int64_t at_us;
};

struct Channel {
    SimChannelConfig cfg;
    std::uint16_t divisor = 0;
    std::uint8_t format = 0;
    std::deque<LineByte> rx;             // from the line, for the host once arrived
    std::deque<LineByte> to_controller;  // on the line to the built-in controller
    std::int64_t tx_free_us = 0;         // the UART's last byte has left by then
    std::int64_t rx_free_us = 0;         // the controller's last reply byte is in by then
    std::unique_ptr<Controller> controller;
    FrameParser parser;
    std::int64_t last_tx_ms = 0;
    int fd = -1;
};

struct SimDevice {
    SimDeviceConfig cfg;
    usb0::Device record{};
    bool plugged = true;
    unsigned generation = 0;
    int fail_next = 0;
    bool fail_always = false;
    int short_reads = 0;
    int stall_ms = 0;  // the next request takes this long (a bus held up)
    Channel channel[2];
};

struct SimHandle {
    SimDevice* dev;
    unsigned generation;
};

// The library's state lives until the process is gone: threads of the
// program that loaded it may still call in while static objects are torn down.
std::recursive_mutex& mu = *new std::recursive_mutex;
std::vector<std::unique_ptr<SimDevice>>& devices = *new std::vector<std::unique_ptr<SimDevice>>;
usb0::Bus bus{};
bool initialised = false;
std::string control_path;
std::FILE* request_log = nullptr;
size_t control_done = 0;
off_t control_size = 0;

std::uint8_t garble(std::uint8_t b) { return std::uint8_t((b * 37 + 0x5B) ^ 0xA6); }

// The converter's UART and the line agree on speed (within 3 %) and format.
bool line_agrees(const SimDevice& d, const Channel& c) {
    const std::uint32_t baud = d.cfg.crystal / 16 / (std::uint32_t(c.divisor) + 1);
    const std::uint32_t line = d.cfg.line_baud;
    const std::uint32_t diff = baud > line ? baud - line : line - baud;
    return std::uint64_t(diff) * 100 <= std::uint64_t(line) * 3 && c.format == d.cfg.line_format;
}

void reader(SimDevice* d, Channel* c, int fd) {
    std::uint8_t buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The far end is gone: a dead line. The next request to a TCP
            // peer connects again.
            std::lock_guard lock(mu);
            if (c->fd == fd) c->fd = -1;
            ::close(fd);
            return;
        }
        std::lock_guard lock(mu);
        const bool ok = line_agrees(*d, *c);
        // A peer paces its own line: its bytes are there when they come.
        for (ssize_t i = 0; i < n; ++i) c->rx.push_back({ok ? buf[i] : garble(buf[i]), 0});
    }
}

int open_peer(const SimChannelConfig& cfg) {
    if (cfg.kind == "pty") {
        int fd = ::open(cfg.target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            termios t{};
            if (tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                t.c_cc[VMIN] = 1;
                t.c_cc[VTIME] = 0;
                tcsetattr(fd, TCSANOW, &t);
            }
        }
        return fd;
    }
    const auto colon = cfg.target.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::atoi(cfg.target.substr(colon + 1).c_str())));
    if (colon == std::string::npos || inet_pton(AF_INET, cfg.target.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer behind the channel (pty or TCP), with the thread that reads it.
void attach_peer(SimDevice* d, Channel& c) {
    c.fd = open_peer(c.cfg);
    if (c.fd < 0)
        std::fprintf(stderr, _("имитатор libusb: %s недоступен\n"), c.cfg.target.c_str());
    else
        std::thread(reader, d, &c, c.fd).detach();
}

void setup() {
    if (initialised) return;
    initialised = true;
    const char* env = std::getenv("CLOCK_SIM_USB");
    const char* control = std::getenv("CLOCK_SIM_USB_CONTROL");
    if (control) control_path = control;
    if (const char* log = std::getenv("CLOCK_SIM_USB_LOG")) {
        request_log = std::fopen(log, "a");
        if (request_log) setvbuf(request_log, nullptr, _IOLBF, 0);
    }
    std::string error;
    std::vector<SimDeviceConfig> configs = sim_usb_parse(env ? env : "", error);
    if (!error.empty()) {
        std::fprintf(stderr, _("имитатор libusb: CLOCK_SIM_USB: %s; преобразователь не имитируется\n"), error.c_str());
        return;
    }
    std::strcpy(bus.dirname, "001");
    int devnum = 1;
    for (const SimDeviceConfig& cfg : configs) {
        auto d = std::make_unique<SimDevice>();
        d->cfg = cfg;
        d->plugged = cfg.plugged;
        usb0::DeviceDescriptor& desc = d->record.descriptor;
        desc.bLength = 18;
        desc.bDescriptorType = 1;
        desc.bcdUSB = 0x0110;
        desc.bMaxPacketSize0 = 8;
        desc.idVendor = cfg.vendor;
        desc.idProduct = 0x05DC;
        desc.bcdDevice = 0x0100;
        desc.iManufacturer = 1;
        desc.iProduct = 2;
        desc.iSerialNumber = 3;
        desc.bNumConfigurations = 1;
        d->record.devnum = std::uint8_t(++devnum);
        std::snprintf(d->record.filename, sizeof d->record.filename, "%03d", devnum);
        d->record.bus = &bus;
        for (int i = 0; i < 2; ++i) {
            Channel& c = d->channel[i];
            c.cfg = cfg.channel[i];
            c.divisor = usb_divisor(cfg.crystal, cfg.line_baud);  // powers up matching the line
            c.format = cfg.line_format;
            if (i >= cfg.channels) continue;
            if (c.cfg.kind == "builtin") {
                c.controller = std::make_unique<Controller>(std::uint8_t(c.cfg.address));
            } else {
                attach_peer(d.get(), c);
            }
        }
        devices.push_back(std::move(d));
    }
}

SimDevice* find_serial(std::uint32_t serial) {
    for (auto& d : devices)
        if (d->cfg.serial == serial) return d.get();
    return nullptr;
}

// Applies the lines appended to the control file since the last look.
void poll_control() {
    // Read again only when it grew: a line written is applied at the very
    // next call into the library.
    struct stat st {};
    if (control_path.empty() || ::stat(control_path.c_str(), &st) != 0 || st.st_size == control_size) return;
    control_size = st.st_size;
    std::ifstream f(control_path);
    std::string line;
    size_t index = 0;
    while (std::getline(f, line)) {
        if (index++ < control_done) continue;
        control_done = index;
        std::istringstream in(line);
        std::string verb, count;
        std::uint32_t serial = 0;
        in >> verb >> serial >> count;
        SimDevice* d = find_serial(serial);
        if (!d) continue;
        if (verb == "unplug") {
            d->plugged = false;
            ++d->generation;  // every open handle is dead from now on
        } else if (verb == "plug") {
            d->plugged = true;
        } else if (verb == "fail") {
            if (count == "always") d->fail_always = true;
            else d->fail_next = std::atoi(count.c_str());
        } else if (verb == "ok") {
            d->fail_always = false;
            d->fail_next = 0;
            d->short_reads = 0;
        } else if (verb == "short") {
            d->short_reads = std::atoi(count.c_str());
        } else if (verb == "stall") {
            d->stall_ms = std::atoi(count.c_str());
        }
    }
}

SimDevice* live(usb0::Handle* h, int& error) {
    auto* sh = reinterpret_cast<SimHandle*>(h);
    poll_control();
    if (!sh || !sh->dev->plugged || sh->generation != sh->dev->generation) {
        error = kNoDevice;
        return nullptr;
    }
    SimDevice* d = sh->dev;
    if (d->stall_ms > 0) {
        if (request_log) std::fprintf(request_log, "%u stalled %d ms\n", d->cfg.serial, d->stall_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(d->stall_ms, 0)));
    }
    if (d->fail_always || (d->fail_next > 0 && d->fail_next--)) {
        error = kIoError;
        return nullptr;
    }
    return d;
}

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + size_t(k) < s.size(); ++k) cp = (cp << 6) | (s[i + size_t(k)] & 0x3F);
        i += size_t(extra) + 1;
        out.push_back(char16_t(cp));
    }
    return out;
}

std::string string_of(const SimDevice& d, int index) {
    switch (index) {
        case 1: return d.cfg.manufacturer;
        case 2: return d.cfg.product;
        case 3: return std::to_string(d.cfg.serial);
        default: return {};
    }
}

// One character's time on the line as the channel's UART is set up (0 when
// the converter is not paced).
std::int64_t char_us(const SimDevice& d, const Channel& c) {
    if (!d.cfg.paced) return 0;
    const std::uint32_t baud = d.cfg.crystal / 16 / (std::uint32_t(c.divisor) + 1);
    const int bits = 1 + ((c.format & 0x01) ? 7 : 8) + ((c.format & 0x0E) ? 1 : 0) + ((c.format & 0x10) ? 2 : 1);
    return baud ? bits * 1000000LL / baud : 0;
}

// The PC's local time, in ms, at a monotonic moment.
std::int64_t local_ms_at(std::int64_t at_us) {
    timespec w{};
    clock_gettime(CLOCK_REALTIME, &w);
    const std::int64_t wall = std::int64_t(w.tv_sec) * 1000000 + w.tv_nsec / 1000 - (mono_us() - at_us);
    const time_t secs = time_t(wall / 1000000);
    tm t{};
    localtime_r(&secs, &t);
    return (std::int64_t(secs) + t.tm_gmtoff) * 1000 + (wall % 1000000) / 1000;
}

// The built-in controller answers each complete frame at the moment its last
// byte arrived; the reply goes back over the line at the line's pace
// (garbled when the converter does not match it).
void answer_frames(const SimDevice& d, Channel& c, bool idle, std::int64_t arrived_us) {
    const bool ok = line_agrees(d, c);
    const std::int64_t pace = char_us(d, c);
    while (auto frame = c.parser.next(idle)) {
        c.rx_free_us = std::max(c.rx_free_us, arrived_us);
        const Exchange ex = c.controller->handle(*frame, local_ms_at(arrived_us));
        for (std::uint8_t r : ex.reply) {
            c.rx_free_us += pace;
            c.rx.push_back({ok ? r : garble(r), c.rx_free_us});
        }
        if (request_log) {
            // What the built-in controller made of the frame, beside the requests.
            std::string hex;
            char buf[4];
            for (std::uint8_t b : *frame) {
                std::snprintf(buf, sizeof buf, " %02X", b);
                hex += buf;
            }
            std::fprintf(request_log, "%u frame%s ; %s\n", d.cfg.serial, hex.c_str(), ex.note.c_str());
        }
    }
}

// Hands the controller the bytes that have reached it by now.
void advance(const SimDevice& d, Channel& c, std::int64_t now) {
    while (!c.to_controller.empty() && c.to_controller.front().at_us <= now) {
        const LineByte b = c.to_controller.front();
        c.to_controller.pop_front();
        c.parser.push(&b.byte, 1);
        answer_frames(d, c, false, b.at_us);
        c.last_tx_ms = b.at_us / 1000;
    }
}

void transmit(SimDevice& d, Channel& c, const std::uint8_t* bytes, int n) {
    const bool ok = line_agrees(d, c);
    const std::int64_t pace = char_us(d, c);
    c.last_tx_ms = now_ms();
    if (c.fd < 0 && !c.controller && c.cfg.kind == "tcp") attach_peer(&d, c);  // the peer may be back
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = ok ? bytes[i] : garble(bytes[i]);
        std::int64_t arrival = mono_us();
        if (pace) {
            // A full transmit buffer holds the request until a byte has left.
            const std::int64_t room_at = c.tx_free_us - std::int64_t(d.cfg.tx_buffer) * pace;
            if (room_at > arrival) {
                const timespec ts{time_t(room_at / 1000000), long(room_at % 1000000) * 1000};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                arrival = mono_us();
            }
            c.tx_free_us = std::max(c.tx_free_us, arrival) + pace;
            arrival = c.tx_free_us;
        }
        if (c.fd >= 0) {
            // A peer that has closed must not end the program with SIGPIPE:
            // the bytes are lost, as on a dead line.
            if (c.cfg.kind == "tcp") (void)!::send(c.fd, &b, 1, MSG_NOSIGNAL);
            else (void)!::write(c.fd, &b, 1);
        } else if (c.controller) {
            c.to_controller.push_back({b, arrival});
        }
    }
    if (c.controller) advance(d, c, mono_us());
}

// The bytes the host can have now.
size_t arrived(const Channel& c, std::int64_t now) {
    size_t n = 0;
    while (n < c.rx.size() && c.rx[n].at_us <= now) ++n;
    return n;
}
}  // namespace

EXPORT void usb_init(void) {
    std::lock_guard lock(mu);
    setup();
}

EXPORT void usb_set_debug(int) {}

EXPORT int usb_find_busses(void) {
    std::lock_guard lock(mu);
    setup();
    return 0;
}

EXPORT int usb_find_devices(void) {
    std::lock_guard lock(mu);
    setup();
    poll_control();
    int changes = 0;
    usb0::Device* head = nullptr;
    usb0::Device* last = nullptr;
    for (auto& d : devices) {
        if (!d->plugged) continue;
        d->record.prev = last;
        d->record.next = nullptr;
        (last ? last->next : head) = &d->record;
        last = &d->record;
        ++changes;
    }
    bus.devices = head;
    return changes;
}

EXPORT usb0::Bus* usb_get_busses(void) {
    std::lock_guard lock(mu);
    setup();
    return &bus;
}

EXPORT usb0::Handle* usb_open(usb0::Device* dev) {
    std::lock_guard lock(mu);
    poll_control();
    for (auto& d : devices)
        if (&d->record == dev && d->plugged) return reinterpret_cast<usb0::Handle*>(new SimHandle{d.get(), d->generation});
    return nullptr;
}

EXPORT int usb_close(usb0::Handle* h) {
    std::lock_guard lock(mu);
    delete reinterpret_cast<SimHandle*>(h);
    return 0;
}

EXPORT usb0::Device* usb_device(usb0::Handle* h) {
    return h ? &reinterpret_cast<SimHandle*>(h)->dev->record : nullptr;
}

#ifndef SIM_USB_NO_STRING_SIMPLE
EXPORT int usb_get_string_simple(usb0::Handle* h, int index, char* buf, size_t size) {
    std::lock_guard lock(mu);
    int error = 0;
    SimDevice* d = live(h, error);
    if (!d) return error;
    if (!d->cfg.strings || index < 1 || index > 3 || size == 0) return kIoError;
    // Like the real library: UTF-16 units become bytes, '?' beyond 8 bits.
    size_t n = 0;
    for (char16_t u : utf16(string_of(*d, index))) {
        if (n + 1 >= size) break;
        buf[n++] = u < 0x100 ? char(u) : '?';
    }
    buf[n] = 0;
    return int(n);
}
#endif

namespace {
int control(usb0::Handle* h, int type, int request, int value, int index, char* bytes, int size) {
    int error = 0;
    SimDevice* d = live(h, error);
    if (!d) return error;
    auto* out = reinterpret_cast<std::uint8_t*>(bytes);

    if (type == 0x80 && request == 6 && (value >> 8) == 3) {  // string descriptor
        std::u16string text = (value & 0xFF) == 0 ? std::u16string(1, u'\x0409') : utf16(string_of(*d, value & 0xFF));
        if ((value & 0xFF) > 3) return kStall;
        std::uint8_t desc[256] = {};
        const int len = int(std::min<size_t>(2 + 2 * text.size(), 254));
        desc[0] = std::uint8_t(len);
        desc[1] = 3;
        for (int i = 0; i * 2 + 2 < len; ++i) {
            desc[2 + 2 * i] = std::uint8_t(text[size_t(i)] & 0xFF);
            desc[3 + 2 * i] = std::uint8_t(text[size_t(i)] >> 8);
        }
        const int n = std::min(len, size);
        std::memcpy(out, desc, size_t(n));
        return n;
    }

    const int ch = value & 0xFF;
    auto channel = [&]() -> Channel* { return ch < d->cfg.channels && ch < 2 ? &d->channel[ch] : nullptr; };
    if (const int n = usb_tx_bytes(request); n > 0 && type == kUsbIn) {
        const int channel_index = request & 1;
        Channel* c = channel_index < d->cfg.channels ? &d->channel[channel_index] : nullptr;
        if (!c) return kStall;
        const std::uint8_t data[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(index),
                                      std::uint8_t(index >> 8)};
        transmit(*d, *c, data, n);
        return 0;
    }
    switch (request) {
        case USB_REQ_DEVICE_INFO: {
            if (!d->cfg.info || size < 8) return kIoError;
            const std::uint32_t v[2] = {d->cfg.serial, d->cfg.crystal};
            for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(v[i / 4] >> (8 * (i % 4)));
            return 8;
        }
        case USB_REQ_PORT_COUNT:
            if (size < 1) return kIoError;
            out[0] = std::uint8_t(d->cfg.channels);
            return 1;
        case USB_REQ_RX_COUNT: {
            Channel* c = channel();
            if (!c || size < 1) return kStall;
            const std::int64_t now = mono_us();
            if (c->controller) {
                advance(*d, *c, now);
                if (c->parser.waiting() && c->to_controller.empty() && now_ms() - c->last_tx_ms > 10)
                    answer_frames(*d, *c, true, c->last_tx_ms * 1000);
            }
            out[0] = std::uint8_t(std::min<size_t>(arrived(*c, now), 255));
            return 1;
        }
        case USB_REQ_RX_DATA: {
            Channel* c = channel();
            const int n = std::min(value >> 8, size);
            if (!c || n < 1 || n > 8) return kStall;
            if (c->controller) advance(*d, *c, mono_us());
            const size_t ready = arrived(*c, mono_us());
            // A short read leaves its last byte with the converter.
            const int hand_over = d->short_reads > 0 && d->short_reads-- ? n - 1 : n;
            int got = 0;
            for (; got < hand_over && size_t(got) < ready; ++got) {
                out[got] = c->rx.front().byte;
                c->rx.pop_front();
            }
            return got;
        }
        case USB_REQ_SET_DIVISOR:
            if (!channel()) return kStall;
            channel()->divisor = std::uint16_t(index);
            return 0;
        case USB_REQ_SET_FORMAT:
            if (!channel()) return kStall;
            channel()->format = std::uint8_t(index);
            return 0;
        default:
            return kStall;
    }
}

}  // namespace

EXPORT int usb_control_msg(usb0::Handle* h, int type, int request, int value, int index, char* bytes, int size,
                           int /*timeout*/) {
    std::lock_guard lock(mu);
    const int r = control(h, type, request, value, index, bytes, size);
    if (request_log) {
        auto* sh = reinterpret_cast<SimHandle*>(h);
        std::fprintf(request_log, "%u %02X %02X %04X %04X %d -> %d\n", sh ? sh->dev->cfg.serial : 0u, type & 0xFF,
                     request & 0xFF, value & 0xFFFF, index & 0xFFFF, size, r);
    }
    return r;
}

EXPORT int usb_get_string(usb0::Handle* h, int index, int langid, char* buf, size_t size) {
    return usb_control_msg(h, 0x80, 6, 0x0300 + index, langid, buf, int(size), 1000);
}

EXPORT int usb_get_descriptor(usb0::Handle*, unsigned char, unsigned char, void*, int) { return kStall; }
EXPORT int usb_get_descriptor_by_endpoint(usb0::Handle*, int, unsigned char, unsigned char, void*, int) { return kStall; }
EXPORT int usb_bulk_write(usb0::Handle*, int, char*, int, int) { return kStall; }
EXPORT int usb_bulk_read(usb0::Handle*, int, char*, int, int) { return kStall; }
EXPORT int usb_interrupt_write(usb0::Handle*, int, char*, int, int) { return kStall; }
EXPORT int usb_interrupt_read(usb0::Handle*, int, char*, int, int) { return kStall; }
EXPORT int usb_set_configuration(usb0::Handle*, int) { return 0; }
EXPORT int usb_claim_interface(usb0::Handle*, int) { return 0; }
EXPORT int usb_release_interface(usb0::Handle*, int) { return 0; }
EXPORT int usb_set_altinterface(usb0::Handle*, int) { return 0; }
EXPORT int usb_resetep(usb0::Handle*, unsigned int) { return 0; }
EXPORT int usb_clear_halt(usb0::Handle*, unsigned int) { return 0; }
EXPORT int usb_reset(usb0::Handle*) { return 0; }
EXPORT char* usb_strerror(void) {
    static char text[] = "simulated converter error";
    return text;
}
