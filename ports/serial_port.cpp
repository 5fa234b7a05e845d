#include "serial_port.h"

#include "ticks.h"
#include "traffic_log.h"
#include "transceiver.h"
#include "transport.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
int real_modem_ioctl(int fd, unsigned long request, int bits) { return ioctl(fd, request, &bits); }
std::atomic<ModemLineIoctl> modem_ioctl{real_modem_ioctl};
}  // namespace

void serial_set_modem_ioctl(ModemLineIoctl hook) { modem_ioctl.store(hook ? hook : real_modem_ioctl); }

namespace {
int real_rs485_ioctl(int fd, serial_rs485* conf) { return ioctl(fd, TIOCSRS485, conf); }
std::atomic<Rs485Ioctl> rs485_ioctl{real_rs485_ioctl};
}  // namespace

void serial_set_rs485_ioctl(Rs485Ioctl hook) { rs485_ioctl.store(hook ? hook : real_rs485_ioctl); }

std::string serial_device_path(const char* name) {
    if (name[0] == '/') return name;
    if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && std::isdigit(static_cast<unsigned char>(name[3]))) {
        const char* p = name + 3;
        long n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)) && n < 100000) n = n * 10 + (*p++ - '0');
        if (*p == 0 && n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return std::string("/dev/") + name;
}

PortError serial_open_error(int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO:  // a ttyS without a UART behind it
            return PortNotOpen;
        case EBUSY:
        case EWOULDBLOCK:
            return PortBusy;
        case EACCES:
        case EPERM:
            return PortAccessDenied;
        default:
            return port_system_failure(err);
    }
}

void serial_raw_termios(termios& t) {
    std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    // With VMIN 0 a non-blocking read of an empty queue returns 0, which is
    // also how a hang-up reads; VMIN 1 makes it EAGAIN, so 0 means gone.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
}

int serial_build_termios(termios& t, std::uint8_t data_bits, char parity, std::uint8_t stop_bits) {
    tcflag_t size;
    switch (data_bits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return EINVAL;
    }
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | size;
    if (stop_bits == 1) t.c_cflag &= ~tcflag_t(CSTOPB);
    if (stop_bits == 2) t.c_cflag |= CSTOPB;
    const tcflag_t parity_bits = PARENB | PARODD | CMSPAR;
    switch (parity) {
        case 'N': t.c_cflag &= ~parity_bits; break;
        case 'O': t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | PARODD; break;
        case 'E': t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB; break;
        case 'M': t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | PARODD | CMSPAR; break;
        case 'S':
        case 'Z': t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | CMSPAR; break;
        default: break;
    }
    return 0;
}

namespace {
// Unix 98 pseudo-terminal slaves: their exclusive flag stays with the
// terminal after the process that set it is gone.
bool is_pty_slave(const struct stat& st) {
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}
}  // namespace

PortError serial_open(PortSlot& slot, const char* name) {
    const std::string path = serial_device_path(name);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return serial_open_error(errno);
    auto fail = [fd](int err) {
        ::close(fd);
        return serial_open_error(err);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISCHR(st.st_mode)) return fail(ENOTTY);
    // Not shared: another program (or another opening here) gets "busy".
    // The lock is the one tio and picocom take; the kernel drops it with the
    // process, however that ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return fail(errno);
    // Programs that take no lock are kept out as well, where the flag goes
    // with the last close: not on a pseudo-terminal, where it would outlive
    // a killed process and keep every normal user out.
    if (!is_pty_slave(st)) ioctl(fd, TIOCEXCL);
    serial_raw_termios(t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);
    if (int err = serial_set_baud(fd, 4800)) return fail(err);
    tcflush(fd, TCIOFLUSH);
    slot.serial.fd = fd;
    // DTR and RTS stay low until the settings raise them.
    serial_modem_lines(slot, kLineDtr | kLineRts, false);
    return PortOk;
}

void serial_close(PortSlot& slot) {
    if (slot.serial.fd >= 0) {
        // The driver keeps the RS-485 mode beyond the close: the next program
        // finds the line as it was before this one.
        if (slot.serial.rs485_on) {
            serial_rs485 off{};
            rs485_ioctl.load()(slot.serial.fd, &off);
        }
        ::close(slot.serial.fd);
    }
    slot.serial.fd = -1;
    slot.serial.rs485_on = false;
}

int serial_lock_holder(const char* name, char* text, int size) {
    struct stat st {};
    if (::stat(serial_device_path(name).c_str(), &st) != 0) return 0;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    char line[256];
    long holder = 0;
    while (!holder && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF"
        char kind[16];
        long pid = 0;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &dev_major, &dev_minor, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && dev_major == major(st.st_dev) &&
            dev_minor == minor(st.st_dev))
            holder = pid;
    }
    std::fclose(locks);
    if (!holder) return 0;
    return holder_text(holder, text, size);
}

PortError serial_set_params(PortSlot& slot, std::uint32_t speed, std::uint8_t data_bits, char parity,
                            std::uint8_t stop_bits) {
    if (slot.serial.fd < 0) return PortNotOpen;
    termios t{};
    tcgetattr(slot.serial.fd, &t);
    if (int err = serial_build_termios(t, data_bits, parity, stop_bits))
        return port_failure(PortFailure::SettingsRefused, err);
    if (tcsetattr(slot.serial.fd, TCSANOW, &t) != 0) return port_system_failure(errno);
    if (int err = serial_set_baud(slot.serial.fd, speed ? speed : 4800))
        return port_failure(PortFailure::SettingsRefused, err);
    return PortOk;
}

void serial_flow_control_on(PortSlot& slot) {
    if (slot.serial.fd < 0) return;
    termios t{};
    if (tcgetattr(slot.serial.fd, &t) != 0) return;
    t.c_cflag |= CRTSCTS;
    tcsetattr(slot.serial.fd, TCSANOW, &t);
}

void serial_modem_lines(PortSlot& slot, int mask, bool raise) {
    if (slot.serial.fd < 0) return;
    const unsigned long request = raise ? TIOCMBIS : TIOCMBIC;
    // DTR first, then RTS; a tty without modem lines (ENOTTY) is no failure.
    if (mask & kLineDtr) modem_ioctl.load()(slot.serial.fd, request, TIOCM_DTR);
    if (mask & kLineRts) modem_ioctl.load()(slot.serial.fd, request, TIOCM_RTS);
}

int serial_input_count(PortSlot& slot) {
    int n = 0;
    if (slot.serial.fd < 0 || ioctl(slot.serial.fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return n;
}

int serial_output_empty(PortSlot& slot) {
    if (slot.serial.fd < 0) return 1;
    int queued = 0;
    if (ioctl(slot.serial.fd, TIOCOUTQ, &queued) == 0 && queued > 0) return 0;
    // The driver's queue may be empty while the UART still shifts out its last
    // byte; a direction line switched then would cut that byte off.
    unsigned int lsr = 0;
    if (ioctl(slot.serial.fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return 0;
    return 1;
}

int serial_read_some(PortSlot& slot, std::uint8_t* dst, int max, int timeout_ms) {
    if (slot.serial.fd < 0 || max <= 0) return 0;
    const std::uint32_t deadline = ms_ticks.load() + std::uint32_t(std::max(timeout_ms, 0));
    for (;;) {
        const ssize_t n = ::read(slot.serial.fd, dst, size_t(max));
        if (n > 0) return int(n);
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;  // hung up or gone
        if (errno == EINTR) continue;
        const int wait = deadline_remaining_ms(deadline);
        if (wait == 0) return 0;
        pollfd p{slot.serial.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return 0;
        if (r > 0 && !(p.revents & POLLIN)) return 0;  // POLLHUP / POLLERR without data
    }
}

int serial_read_now(PortSlot& slot, std::uint8_t* dst, int count) {
    if (slot.serial.fd < 0 || count <= 0) return 0;
    int got = 0;
    while (got < count) {
        ssize_t n = ::read(slot.serial.fd, dst + got, size_t(count - got));
        if (n > 0) {
            got += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return got;
}

int serial_write(PortSlot& slot, const std::uint8_t* src, int count) {
    if (slot.serial.fd < 0) return EBADF;
    const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + 20u * std::uint32_t(count) + 20u;
    int done = 0;
    while (done < count) {
        ssize_t n = ::write(slot.serial.fd, src + done, size_t(count - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errno;
        int wait = deadline_remaining_ms(deadline);
        if (wait == 0) return ETIMEDOUT;
        pollfd p{slot.serial.fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait);
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return EIO;
    }
    return 0;
}

namespace {
// Time the line needs for count bytes at the port's speed, with room to spare.
int drain_allowance_ms(const PortSlot& s, int count) {
    const std::uint32_t baud = s.baud ? s.baud : 4800;
    return int(std::uint64_t(count) * 12u * 1000u / baud) * 2 + 100;
}

// A write that failed is said once per opening (a converter's channel left
// without its device also lands here), and logged each time.
void report_lost_write(PortSlot& s, int err) {
    if (!s.write_lost_reported) {
        s.write_lost_reported = 1;
        port_diagnosticf("[%s] Потеря подключенного usb-порта", s.name);
    }
    log_write_error(s.number, err);
}

int serial_pump(PortSlot& s) {
    const int waiting = serial_input_count(s);
    if (waiting <= 0) return 0;
    std::vector<std::uint8_t> buf(static_cast<size_t>(waiting));
    const int n = serial_read_now(s, buf.data(), waiting);
    const int skip = echo_strip(s, buf.data(), n);
    if (n - skip <= 0) return 0;
    if (s.rx.put(buf.data() + skip, n - skip) < n - skip)
        port_diagnosticf("[%s] Приёмный буфер полон: часть принятого отброшена", s.name);
    return 1;
}

int serial_read(PortSlot& s, std::uint8_t* out, int count, int timeout_ms) {
    // The echo of our own request on a two-wire line comes first: drop it
    // within the same time-out, or it would be taken for the reply. Only
    // what has arrived is read, so a line without echo does not wait for
    // bytes that never come.
    const std::uint32_t deadline = ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(std::max(timeout_ms, 0));
    int got = 0;
    while (got < count) {
        std::uint8_t buf[256];
        const int want = int(std::min<std::uint32_t>(s.echo_skip + std::uint32_t(count - got), sizeof buf));
        const int n = serial_read_some(s, buf, want, deadline_remaining_ms(deadline));
        if (n == 0) break;
        const int skip = echo_strip(s, buf, n);
        const int data = n - skip;
        const int use = std::min(data, count - got);
        std::memcpy(out + got, buf + skip, size_t(use));
        got += use;
        if (data > use) s.rx.put(buf + skip + use, data - use);  // the next read's first bytes
    }
    if (got == count) {
        log_receive(s.number, out, count);
        return 1;
    }
    if (got > 0) s.rx.put(out, got);  // delivered first by the next read
    return 0;
}

void serial_drop_queued(PortSlot& s) {
    const int waiting = serial_input_count(s);
    if (waiting <= 0) return;
    std::vector<std::uint8_t> buf(static_cast<size_t>(waiting));
    const int got = serial_read_now(s, buf.data(), waiting);
    if (got > 0 && log_port_mask.load(std::memory_order_relaxed) != 0) log_purge(s.number, buf.data(), got);
}

// Moves the direction line of a switched transceiver.
void switch_direction(PortSlot& s, const TransceiverType& tt, bool transmit) {
    if (tt.line) serial_modem_lines(s, tt.line, tt.transmit_high == transmit);
}

void serial_write_block(PortSlot& s, const std::uint8_t* bytes, int count) {
    // A two-wire transceiver is switched to transmit around the block and
    // back once the last stop bit has left the line.
    const std::uint8_t type = s.transceiver;
    const TransceiverType* tt = transceiver_type(type);
    const bool switched = tt && tt->line != 0;
    if (switched) switch_direction(s, *tt, true);
    WriteStamp stamp(s);
    const int err = serial_write(s, bytes, count);
    stamp.done();
    if (switched) {
        const std::uint32_t deadline =
            ms_ticks.load(std::memory_order_relaxed) + std::uint32_t(drain_allowance_ms(s, count));
        while (!serial_output_empty(s) && !deadline_passed(deadline)) sleep_ms(1);
        switch_direction(s, *tt, false);
        if (tt->echoes) echo_expect(s, bytes, count);
    }
    if (err) report_lost_write(s, err);
    log_send(s.number, bytes, count);
}

PortError serial_apply_params(PortSlot& s, std::uint32_t& speed, std::uint8_t data_bits, char parity,
                              std::uint8_t stop_bits) {
    return serial_set_params(s, speed, data_bits, parity, stop_bits);
}

// The kernel's RS-485 mode: the driver raises RTS for sending and drops it
// once the last bit is out, no delays, and hears nothing while it sends.
PortError serial_rs485_mode(PortSlot& s, bool on) {
    serial_rs485 conf{};
    if (on) conf.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (s.serial.fd < 0) return PortNotOpen;
    if (rs485_ioctl.load()(s.serial.fd, &conf) != 0) return port_failure(PortFailure::Rs485Refused, errno);
    s.serial.rs485_on = on;
    return PortOk;
}

PortError serial_set_transceiver(PortSlot& s, std::uint8_t type) {
    const TransceiverType* tt = transceiver_type(type);
    if (tt && tt->kernel_rs485) return serial_rs485_mode(s, true);
    // Switched on at this open and now another type: the driver lets go.
    if (s.serial.rs485_on) serial_rs485_mode(s, false);
    if (tt && tt->flow_control) {
        serial_flow_control_on(s);
        serial_modem_lines(s, kLineRts, true);
        return PortOk;
    }
    if (tt) switch_direction(s, *tt, false);
    return PortOk;
}

void serial_sleep(PortSlot&, int ms) { sleep_ms(ms); }

bool claims_any(const char*) { return true; }
}  // namespace

const Transport kSerialTransport = {
    .kind = Serial,
    .claims = claims_any,
    .listed = true,
    .moves_bytes = true,
    .zero_number_on_failure = true,
    .open = serial_open,
    .close = serial_close,
    .pump = serial_pump,
    .read = serial_read,
    .wait = serial_sleep,
    .drop_queued = serial_drop_queued,
    .write = serial_write_block,
    .tx_empty = serial_output_empty,
    .set_params = serial_apply_params,
    .set_transceiver = serial_set_transceiver,
    .set_lines = serial_modem_lines,
};
