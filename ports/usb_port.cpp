// Channels of the USB-RS485 converter as ports, and the one service thread
// that carries their bytes as vendor control requests.
#include "usb_port.h"

#include "traffic_log.h"
#include "usb_binding.h"
#include "usb_requests.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

std::atomic<std::uint8_t> usb_pause_request{2};
std::atomic<std::uint8_t> usb_service_state{0xFF};  // parked until started and resumed

namespace {
constexpr std::uint8_t kParked = 0xFF;
std::atomic<bool> service_running{false};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

usb0::Handle* handle_of(PortSlot& s) { return static_cast<usb0::Handle*>(s.usb_handle); }

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// The service thread's own bookkeeping: bytes the device holds per slot.
std::uint8_t pending[kPortCount] = {};

bool served(PortSlot& s) { return s.kind.load(std::memory_order_acquire) == UsbConverter; }

void count(PortSlot& s, bool ok) {
    if (ok)
        s.usb_errors.store(0, std::memory_order_release);
    else
        s.usb_errors.fetch_add(1, std::memory_order_acq_rel);
}

void phase_transmit(bool& seen) {
    for (int i = 0; i < kPortCount; ++i) {
        PortSlot& s = port_slot_at(i);
        if (!served(s)) continue;
        seen = true;
        // What is queued now; later blocks wait for the next cycle, so that
        // a steady writer cannot keep the phase (and a park) from ending.
        for (int left = s.tx.fill(); left > 0;) {
            std::uint8_t b[4] = {};
            const int n = s.tx.take(b, std::min(left, 4));
            if (n <= 0) break;
            left -= n;
            const int r = usb_control_msg_g(handle_of(s), kUsbIn, usb_tx_request(s.sub_port, n), b[0] | (b[1] << 8),
                                            b[2] | (b[3] << 8), nullptr, 0, kUsbTimeoutMs);
            count(s, r >= 0);
            sleep_ms(2);
        }
        sleep_ms(2);
    }
}

void phase_counts() {
    for (int i = 0; i < kPortCount; ++i) {
        PortSlot& s = port_slot_at(i);
        if (!served(s)) continue;
        unsigned char c = 0;
        const int r = usb_control_msg_g(handle_of(s), kUsbIn, USB_REQ_RX_COUNT, s.sub_port, 0,
                                        reinterpret_cast<char*>(&c), 1, kUsbTimeoutMs);
        if (r >= 0) pending[i] = c;
        count(s, r >= 0);
        sleep_ms(2);
    }
}

void phase_fetch() {
    for (int i = 0; i < kPortCount; ++i) {
        PortSlot& s = port_slot_at(i);
        if (!served(s)) continue;
        while (pending[i] > 0) {
            const int n = std::min<int>(pending[i], 8);
            unsigned char data[8] = {};
            const int r = usb_control_msg_g(handle_of(s), kUsbIn, USB_REQ_RX_DATA, n * 256 + s.sub_port, 0,
                                            reinterpret_cast<char*>(data), n, kUsbTimeoutMs);
            if (r >= 0) s.rx.put(data, n);
            count(s, r >= 0);
            pending[i] = std::uint8_t(pending[i] - n);
            sleep_ms(2);
        }
        sleep_ms(2);
    }
}

// The pause handshake and the thread's sleep. A phase starts only under the
// lock with no pause requested, and a park waits under the same lock until no
// phase runs, so a parked thread cannot be inside one. Never destroyed: the
// detached thread may wait on them while the process ends.
std::mutex& control_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& control_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
bool in_phase = false;  // guarded by control_mutex()

bool any_served() {
    for (int i = 0; i < kPortCount; ++i)
        if (served(port_slot_at(i))) return true;
    return false;
}

[[noreturn]] void usb_service_thread() {
    std::uint8_t phase = 0;
    for (;;) {
        {
            std::unique_lock lock(control_mutex());
            in_phase = false;
            if (usb_pause_request.load(std::memory_order_acquire) || !any_served()) {
                // Parked, or nothing to serve: sleep until a converter is opened.
                usb_service_state.store(kParked, std::memory_order_release);
                control_cv().notify_all();
                control_cv().wait(lock, [] { return !usb_pause_request.load(std::memory_order_acquire) && any_served(); });
            }
            usb_service_state.store(phase, std::memory_order_release);
            in_phase = true;
        }
        switch (phase) {
            case 0: {
                bool seen = false;
                phase_transmit(seen);
                if (seen)
                    phase = 1;
                else
                    sleep_ms(5);
                break;
            }
            case 1:
                phase_counts();
                phase = 2;
                break;
            default:
                phase_fetch();
                phase = 0;
                break;
        }
    }
}

PortError open_matching(PortSlot& s, const char* name) {
    const std::int32_t wanted = port_name_number(name + 2);
    for (usb0::Bus* bus = usb_get_busses_g(); bus; bus = bus->next) {
        for (usb0::Device* dev = bus->devices; dev; dev = dev->next) {
            if (dev->descriptor.idVendor != kUsbVendorId) continue;
            usb0::Handle* h = usb_open_g(dev);
            if (!h) {
                port_diagnosticf("Ошибка открытия usb_open VID: %04X", kUsbVendorId);
                return -1;
            }
            char text[256];
            if (dev->descriptor.iManufacturer == 0 || usb_read_string(h, dev->descriptor.iManufacturer, text, 256) < 0) {
                port_diagnosticf("usb_open VID: %04X, ошибка получения текстового названия производителя", kUsbVendorId);
                usb_close_g(h);
                continue;
            }
            if (std::strcmp(text, kUsbManufacturer) != 0) {
                usb_close_g(h);
                continue;
            }
            if (dev->descriptor.iSerialNumber == 0 || usb_read_string(h, dev->descriptor.iSerialNumber, text, 256) < 0) {
                port_diagnosticf("usb_open VID: %04X, ошибка получения серийного номера USB", kUsbVendorId);
                usb_close_g(h);
                continue;
            }
            if (port_name_number(text) != wanted) {
                usb_close_g(h);
                continue;
            }
            unsigned char info[8] = {};
            if (usb_control_msg_g(h, kUsbIn, USB_REQ_DEVICE_INFO, 0, 0, reinterpret_cast<char*>(info), 8,
                                  kUsbTimeoutMs) <= 0) {
                port_diagnosticf("VID: %04X, ошибка получения частоты кварца", kUsbVendorId);
                usb_close_g(h);
                return -2;
            }
            s.device_serial = le32(info);
            s.crystal_hz = le32(info + 4);
            unsigned char channels = 0;
            if (usb_control_msg_g(h, kUsbIn, USB_REQ_PORT_COUNT, 0, 0, reinterpret_cast<char*>(&channels), 1,
                                  kUsbTimeoutMs) <= 0) {
                port_diagnosticf("VID: %04X, ошибка получения количества портов", kUsbVendorId);
                usb_close_g(h);
                return -3;
            }
            const char* second = std::strchr(name + 2, '_');
            const std::int32_t sub = second ? port_name_number(second + 1) - 1 : 0;
            if (sub < 0 || sub >= channels) {
                // A channel below 1 (U_705_0) cannot be served either.
                port_diagnosticf("порт '%s' - устройство имеет меньше (%d) портов", name, channels);
                usb_close_g(h);
                return -2;
            }
            s.sub_port = std::int8_t(sub);
            s.usb_handle = h;
            return PortOk;
        }
    }
    return -1;
}
}  // namespace

void usb_service_start() {
    bool expected = false;
    if (!service_running.compare_exchange_strong(expected, true)) return;
    usb_service_state.store(kParked, std::memory_order_relaxed);
    std::thread(usb_service_thread).detach();
}

void usb_service_resume() {
    {
        std::lock_guard lock(control_mutex());
        usb_pause_request.store(0, std::memory_order_release);
    }
    control_cv().notify_all();
}

void usb_service_park() {
    std::unique_lock lock(control_mutex());
    usb_pause_request.store(1, std::memory_order_release);
    // The thread sees the request before its next phase; wait out the one
    // that runs now, if any.
    control_cv().wait(lock, [] { return !in_phase; });
}

PortError usb_port_open(PortSlot& s, const char* name) {
    s.usb_handle = nullptr;
    return open_matching(s, name);
}

void usb_port_close(PortSlot& s) {
    // Keep the thread away from the slot before its rings and handle go.
    const bool was_paused = usb_pause_request.load(std::memory_order_acquire) != 0;
    usb_service_park();
    s.kind.store(Serial, std::memory_order_release);
    if (handle_of(s)) usb_close_g(handle_of(s));
    s.usb_handle = nullptr;
    pending[s.number - 1] = 0;
    if (!was_paused) usb_service_resume();
}

PortError usb_port_set_params(PortSlot& s, std::uint32_t speed, std::uint8_t data_bits, char parity,
                              std::uint8_t stop_bits) {
    const std::uint16_t divisor = usb_divisor(s.crystal_hz, speed);
    if (usb_control_msg_g(handle_of(s), kUsbOut, USB_REQ_SET_DIVISOR, s.sub_port, divisor, nullptr, 0,
                          kUsbTimeoutMs) < 0) {
        port_diagnosticf("U_xxx: '%s': ошибка установки скорости порта (BAUD=%d,DIV=%d)", s.name, int(speed), divisor);
        return BadParameterValues;
    }
    if (usb_control_msg_g(handle_of(s), kUsbOut, USB_REQ_SET_FORMAT, s.sub_port,
                          usb_format_bits(data_bits, parity, stop_bits), nullptr, 0, kUsbTimeoutMs) < 0) {
        port_diagnosticf("U_xxx: '%s': ошибка установки параметров порта (%d %c %d)", s.name, data_bits, parity,
                         stop_bits);
        return BadParameterValues;
    }
    return PortOk;
}

bool usb_port_queue(PortSlot& s, const std::uint8_t* bytes, int count) {
    // Never run more than 9999 bytes ahead of the thread: unsent bytes would
    // be overwritten. Wait a while for room, then refuse the block.
    if (count > kRingSize - 1) return false;
    for (int waited = 0; s.tx.fill() + count > kRingSize - 1; ++waited) {
        if (waited >= 1000 || !served(s)) return false;
        sleep_ms(1);
    }
    s.tx.put(bytes, count);
    return true;
}

void usb_port_recover(PortNumber number) {
    PortSlot* s = port_slot(number);
    if (!s) return;
    port_diagnosticf("port_avail: порт #%d, превышен счетчик ошибок USB - устройство отключено?", number);
    usb_service_park();
    if (handle_of(*s)) {
        usb_reset_ex_g(handle_of(*s), 3);
        usb_close_g(handle_of(*s));
        s->usb_handle = nullptr;
        s->kind.store(Serial, std::memory_order_release);
    }
    usb_find_busses_g();
    usb_find_devices_g();
    if (usb_port_open(*s, s->name) != PortOk) {
        port_diagnosticf("port_avail: порт #%d, не удалось перезапустить USB-устройство", number);
        usb_service_resume();
        return;
    }
    s->kind.store(UsbConverter, std::memory_order_release);
    port_set_params(number, s->baud, s->data_bits, s->parity, s->stop_bits);
    s->usb_errors.store(0, std::memory_order_release);
    usb_service_resume();
}
