// Channels of the USB-RS485 converter as ports, and the one service thread
// that carries their bytes as vendor control requests.
#include "usb_port.h"

#include "moment_wait.h"
#include "traffic_log.h"
#include "transport.h"
#include "usb_binding.h"
#include "usb_requests.h"

#include <algorithm>
#include <cerrno>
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

usb0::Handle* handle_of(PortSlot& s) { return static_cast<usb0::Handle*>(s.usb.handle); }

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
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// The service thread's own bookkeeping: bytes the device holds per slot.
std::uint8_t pending[kPortCount] = {};

bool served(PortSlot& s) { return s.kind.load(std::memory_order_acquire) == UsbConverter; }

void count(PortSlot& s, bool ok) {
    if (ok)
        s.usb.errors.store(0, std::memory_order_release);
    else
        s.usb.errors.fetch_add(1, std::memory_order_acq_rel);
}

// A timed write further ahead than this waits for a later cycle rather than
// holding up the other phases.
constexpr std::int64_t kTimedMaxWaitUs = 30000;

// One request of up to four bytes to the converter; stamps the hand-over
// when it carries the first byte of the write being watched.
bool send_block(PortSlot& s, const std::uint8_t* b, int n) {
    const std::int64_t before = mono_us();
    const int r = usb_control_msg_g(handle_of(s), kUsbIn, usb_tx_request(s.usb.sub_port, n), b[0] | (b[1] << 8),
                                    b[2] | (b[3] << 8), nullptr, 0, kUsbTimeoutMs);
    const std::int64_t after = mono_us();
    const std::uint64_t first = s.usb.tx_taken_total;
    s.usb.tx_taken_total += std::uint64_t(n);
    const std::uint64_t watched = s.usb.stamp_byte.load(std::memory_order_acquire);
    if (r >= 0 && watched >= first && watched < s.usb.tx_taken_total) {
        s.write_spread_us.store(std::int32_t(after - before), std::memory_order_relaxed);
        s.write_moment_us.store(before, std::memory_order_release);
    }
    count(s, r >= 0);
    return r >= 0;
}

void finish_timed(PortSlot& s, int state) {
    std::lock_guard lock(control_mutex());
    s.usb.timed_state.store(state, std::memory_order_release);
    control_cv().notify_all();
}

// Drops the timed write's bytes unsent.
void drop_timed(PortSlot& s, int left) {
    std::uint8_t scrap[64];
    while (left > 0) {
        const int n = s.usb.tx.take(scrap, std::min<int>(left, int(sizeof scrap)));
        if (n <= 0) break;
        s.usb.tx_taken_total += std::uint64_t(n);
        left -= n;
    }
}

// The timed write at the front of the ring: its first block at its moment,
// the next ones at the usual gaps after it, each on its own deadline.
void transmit_timed(PortSlot& s) {
    const std::int64_t at = s.usb.timed_at_us.load(std::memory_order_acquire);
    const int total = s.usb.timed_count.load(std::memory_order_acquire);
    if (s.usb.timed_state.load(std::memory_order_acquire) == TimedWithdrawn) {
        drop_timed(s, total);
        finish_timed(s, TimedNone);
        return;
    }
    if (at - mono_us() > kTimedMaxWaitUs) return;  // a later cycle comes closer
    int expected = TimedPending;
    if (!s.usb.timed_state.compare_exchange_strong(expected, TimedSending, std::memory_order_acq_rel)) return;
    int state = TimedSent;
    int left = total;
    const UrgentScope urgent;  // until the last block is handed over
    for (int k = 0; left > 0; ++k) {
        const std::int64_t due = at + k * kUsbBlockGapUs;
        const std::int64_t late = wait_for_moment_us(due);
        // Late by more than the tolerance: a block that would leave at a
        // wrong moment. Before the first block nothing has gone out.
        if (k == 0 && late > kWriteAtLateUs) {
            state = TimedLate;
            break;
        }
        std::uint8_t b[4] = {};
        const int n = s.usb.tx.take(b, std::min(left, kUsbBlockBytes));
        if (n <= 0) {
            state = TimedFailed;
            break;
        }
        left -= n;
        if (!send_block(s, b, n)) {
            state = TimedFailed;
            break;
        }
    }
    drop_timed(s, left);
    finish_timed(s, state);
}

void phase_transmit(bool& seen) {
    for (int i = 0; i < kPortCount; ++i) {
        PortSlot& s = port_slot_at(i);
        if (!served(s)) continue;
        seen = true;
        // What is queued now; later blocks wait for the next cycle, so that
        // a steady writer cannot keep the phase (and a park) from ending. A
        // timed write is kept back until its moment.
        const int timed = s.usb.timed_state.load(std::memory_order_acquire);
        const bool waiting = timed == TimedPending || timed == TimedWithdrawn;
        const std::uint64_t timed_first = s.usb.timed_first_byte.load(std::memory_order_acquire);
        int left = s.usb.tx.fill();
        if (waiting) left = int(std::min<std::uint64_t>(std::uint64_t(left), timed_first - s.usb.tx_taken_total));
        while (left > 0) {
            std::uint8_t b[4] = {};
            const int n = s.usb.tx.take(b, std::min(left, 4));
            if (n <= 0) break;
            left -= n;
            send_block(s, b, n);
            sleep_ms(2);
        }
        if (waiting && s.usb.tx_taken_total == timed_first) transmit_timed(s);
        sleep_ms(2);
    }
}

void phase_counts() {
    for (int i = 0; i < kPortCount; ++i) {
        PortSlot& s = port_slot_at(i);
        if (!served(s)) continue;
        unsigned char c = 0;
        const int r = usb_control_msg_g(handle_of(s), kUsbIn, USB_REQ_RX_COUNT, s.usb.sub_port, 0,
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
            const int r = usb_control_msg_g(handle_of(s), kUsbIn, USB_REQ_RX_DATA, n * 256 + s.usb.sub_port, 0,
                                            reinterpret_cast<char*>(data), n, kUsbTimeoutMs);
            // Only what arrived goes into the ring: a short read is no
            // reason to make up the bytes it did not bring.
            const int got = r < 0 ? 0 : std::min(r, n);
            if (got > 0) s.rx.put(data, got);
            count(s, r >= 0);
            // What a short read left behind is counted afresh next cycle.
            pending[i] = r == n ? std::uint8_t(pending[i] - n) : 0;
            sleep_ms(2);
        }
        sleep_ms(2);
    }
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
    const UsbPortName wanted_name = usb_port_name_parse(name);
    const std::int32_t wanted = wanted_name.serial;
    for (usb0::Bus* bus = usb_get_busses_g(); bus; bus = bus->next) {
        for (usb0::Device* dev = bus->devices; dev; dev = dev->next) {
            if (dev->descriptor.idVendor != kUsbVendorId) continue;
            usb0::Handle* h = usb_open_g(dev);
            if (!h) {
                port_diagnosticf("Ошибка открытия usb_open VID: %04X", kUsbVendorId);
                return {PortFailure::UsbOpenRefused};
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
                return {PortFailure::UsbNoAnswer};
            }
            s.usb.device_serial = le32(info);
            s.usb.crystal_hz = le32(info + 4);
            unsigned char channels = 0;
            if (usb_control_msg_g(h, kUsbIn, USB_REQ_PORT_COUNT, 0, 0, reinterpret_cast<char*>(&channels), 1,
                                  kUsbTimeoutMs) <= 0) {
                port_diagnosticf("VID: %04X, ошибка получения количества портов", kUsbVendorId);
                usb_close_g(h);
                return {PortFailure::UsbNoAnswer};
            }
            const std::int32_t sub = wanted_name.channel_index;
            if (sub < 0 || sub >= channels) {
                // A channel below 1 (U_705_0) cannot be served either.
                port_diagnosticf("порт '%s' - устройство имеет меньше (%d) портов", name, channels);
                usb_close_g(h);
                return {PortFailure::UsbNoSuchChannel};
            }
            s.usb.sub_port = std::int8_t(sub);
            s.usb.handle = h;
            return PortOk;
        }
    }
    return PortNotOpen;  // no converter of that serial number
}
}  // namespace

UsbPortName usb_port_name_parse(const char* name) {
    UsbPortName n;
    n.serial = port_name_number(name + 2);
    const char* second = std::strchr(name + 2, '_');
    n.channel_index = second ? port_name_number(second + 1) - 1 : 0;
    return n;
}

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
    s.usb.handle = nullptr;
    return open_matching(s, name);
}

void usb_port_close(PortSlot& s) {
    // Keep the thread away from the slot before its rings and handle go.
    const bool was_paused = usb_pause_request.load(std::memory_order_acquire) != 0;
    usb_service_park();
    s.kind.store(Serial, std::memory_order_release);
    if (handle_of(s)) usb_close_g(handle_of(s));
    s.usb.handle = nullptr;
    pending[s.number - 1] = 0;
    if (!was_paused) usb_service_resume();
}

PortError usb_port_set_params(PortSlot& s, std::uint32_t speed, std::uint8_t data_bits, char parity,
                              std::uint8_t stop_bits) {
    if (!usb_speed_possible(s.usb.crystal_hz, speed)) {
        port_diagnosticf("U_xxx: '%s': скорость %u недостижима при кварце %u Гц", s.name, unsigned(speed),
                         unsigned(s.usb.crystal_hz));
        return BadParameterValues;
    }
    const std::uint16_t divisor = usb_divisor(s.usb.crystal_hz, speed);
    if (usb_control_msg_g(handle_of(s), kUsbOut, USB_REQ_SET_DIVISOR, s.usb.sub_port, divisor, nullptr, 0,
                          kUsbTimeoutMs) < 0) {
        port_diagnosticf("U_xxx: '%s': ошибка установки скорости порта (BAUD=%d,DIV=%d)", s.name, int(speed), divisor);
        return BadParameterValues;
    }
    if (usb_control_msg_g(handle_of(s), kUsbOut, USB_REQ_SET_FORMAT, s.usb.sub_port,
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
    for (int waited = 0; s.usb.tx.fill() + count > kRingSize - 1; ++waited) {
        if (waited >= 1000 || !served(s)) return false;
        sleep_ms(1);
    }
    // The hand-over of this write's first byte is stamped by the thread.
    s.write_moment_us.store(0, std::memory_order_relaxed);
    s.usb.stamp_byte.store(s.usb.tx_queued_total, std::memory_order_release);
    s.usb.tx.put(bytes, count);
    s.usb.tx_queued_total += std::uint64_t(count);
    return true;
}

int usb_port_write_at(PortSlot& s, const std::uint8_t* bytes, int count, std::int64_t at_us) {
    if (count <= 0 || count > kRingSize - 1 || !served(s)) return -1;
    if (mono_us() - at_us > kWriteAtLateUs) return 0;
    {
        std::lock_guard lock(control_mutex());
        s.usb.timed_at_us.store(at_us, std::memory_order_relaxed);
        s.usb.timed_count.store(count, std::memory_order_relaxed);
        s.usb.timed_first_byte.store(s.usb.tx_queued_total, std::memory_order_relaxed);
        s.usb.timed_state.store(TimedPending, std::memory_order_release);
    }
    if (!usb_port_queue(s, bytes, count)) {
        s.usb.timed_state.store(TimedNone, std::memory_order_release);
        return -1;
    }
    // The thread reports within a cycle of the moment; a thread that never
    // does (a converter gone, the service parked) leaves the write withdrawn.
    std::unique_lock lock(control_mutex());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<std::int64_t>(0, at_us - mono_us())) +
                       std::chrono::milliseconds(500);
    control_cv().wait_until(lock, limit, [&] {
        const int st = s.usb.timed_state.load(std::memory_order_acquire);
        return st != TimedPending && st != TimedSending;
    });
    int st = s.usb.timed_state.load(std::memory_order_acquire);
    if (st == TimedPending) {
        s.usb.timed_state.store(TimedWithdrawn, std::memory_order_release);
        return -1;
    }
    if (st == TimedSending) {  // it is on its way: wait for the last block
        control_cv().wait(lock, [&] { return s.usb.timed_state.load(std::memory_order_acquire) != TimedSending; });
        st = s.usb.timed_state.load(std::memory_order_acquire);
    }
    s.usb.timed_state.store(TimedNone, std::memory_order_release);
    return st == TimedSent ? 1 : st == TimedLate ? 0 : -1;
}

namespace {
// The converter stopped answering: reset it, find it again and set its
// channel up as it was. A converter that cannot be opened again leaves the
// slot a port without a device, whose reads and writes fail.
void recover(PortSlot& s) {
    port_diagnosticf("port_avail: порт #%d, превышен счетчик ошибок USB - устройство отключено?", s.number);
    usb_service_park();
    if (handle_of(s)) {
        usb_reset_ex_g(handle_of(s), 3);
        usb_close_g(handle_of(s));
        s.usb.handle = nullptr;
        s.kind.store(Serial, std::memory_order_release);
    }
    usb_find_busses_g();
    usb_find_devices_g();
    if (open_matching(s, s.name) != PortOk) {
        port_diagnosticf("port_avail: порт #%d, не удалось перезапустить USB-устройство", s.number);
        usb_service_resume();
        return;
    }
    s.kind.store(UsbConverter, std::memory_order_release);
    std::uint32_t speed = s.baud ? s.baud : kUsbDefaultSpeed;
    if (usb_port_set_params(s, speed, s.data_bits, s.parity, s.stop_bits) == PortOk) s.baud = speed;
    s.usb.errors.store(0, std::memory_order_release);
    usb_service_resume();
}

bool usb_healthy(PortSlot& s) {
    if (s.usb.errors.load(std::memory_order_acquire) <= kUsbErrorLimit) return true;
    recover(s);
    return false;
}

PortError usb_open(PortSlot& s, const char* name) {
    usb_library_load();
    usb_service_start();
    const PortError r = usb_port_open(s, name);
    if (r != PortOk) return r;
    // The service thread serves the slot from the moment its kind says so:
    // the transmit ring exists before.
    if (!s.usb.tx.allocate()) return port_system_failure(ENOMEM);
    return PortOk;
}

void usb_opened(PortSlot&) { usb_service_resume(); }

void usb_write(PortSlot& s, const std::uint8_t* bytes, int count) {
    const bool queued = usb_port_queue(s, bytes, count);
    log_send(s.number, bytes, count);
    if (!queued) log_write_error(s.number, 0);
}

int usb_write_at(PortSlot& s, const std::uint8_t* bytes, int count, std::int64_t at_us) {
    const int r = usb_port_write_at(s, bytes, count, at_us);
    if (r != 0) log_send(s.number, bytes, count);
    if (r < 0) log_write_error(s.number, 0);
    return r;
}

int usb_tx_empty(PortSlot& s) { return s.usb.tx.fill() == 0; }

PortError usb_set_params(PortSlot& s, std::uint32_t& speed, std::uint8_t data_bits, char parity,
                         std::uint8_t stop_bits) {
    if (speed == 0) speed = kUsbDefaultSpeed;
    return usb_port_set_params(s, speed, data_bits, parity, stop_bits);
}

bool claims_usb(const char* name) { return name[0] == 'U' && name[1] == '_'; }
}  // namespace

const Transport kUsbTransport = {
    .kind = UsbConverter,
    .claims = claims_usb,
    .listed = true,
    .moves_bytes = true,
    .open = usb_open,
    .opened = usb_opened,
    .close = usb_port_close,
    .healthy = usb_healthy,
    .read = read_through_ring,
    .wait = wait_for_ring,
    .write = usb_write,
    .write_at = usb_write_at,
    .tx_empty = usb_tx_empty,
    .set_params = usb_set_params,
};
