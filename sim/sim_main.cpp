// clock-sim: a clock controller on a pseudo-terminal or a TCP link.
#include "controller.h"
#include "file_errors.h"
#include "language.h"
#include "moment_wait.h"
#include "serial_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// The help, translated where it is shown.
const char kUsage[] = N_(
    "вызов: clock-sim (--pty ССЫЛКА | --listen [АДРЕС:]ПОРТ | --connect УЗЕЛ:ПОРТ) [параметры]\n"
    "  --pty ССЫЛКА        создать псевдотерминал и символическую ССЫЛКУ на него\n"
    "  --listen [А:]ПОРТ   отвечать на TCP-порту (127.0.0.1, если А не дан; 0 берёт свободный порт)\n"
    "  --connect У:ПОРТ    подключиться к TCP-серверу и отвечать там, подключаясь заново\n"
    "  --address N[,N...]  адрес контроллера (17); список ставит на линию несколько\n"
    "                      контроллеров, у каждого своё состояние (идентификатор на 240: первый)\n"
    "  --clock-offset МС[,МС...]  часы контроллеров идут на МС впереди часов ПК (меньше нуля:\n"
    "                      позади); список даёт каждому контроллеру из --address своё\n"
    "  --silent            никогда не отвечать\n"
    "  --status 0xFE|0xFF  отвечать этим статусом на каждое действие\n"
    "  --bad-checksum      ответы на чтение с неверной контрольной суммой\n"
    "  --delay МС[,МС...]  ждать перед каждым ответом; список даёт каждому контроллеру из --address своё\n"
    "  --echo              возвращать каждый запрос перед ответом (двухпроводная линия)\n"
    "  --drop N            не отвечать на каждый N-й запрос\n"
    "  --silent-after N    не отвечать ни на что после первых N запросов\n"
    "  --lossy-after МС    через МС после первого запроса начать терять два ответа из трёх\n"
    "  --drift-ppm PPM[,PPM...]  часы уходят на PPM миллионных (меньше нуля: отстают) от\n"
    "                      последней записи времени или от запуска; список даёт каждому своё\n"
    "  --truth ФАЙЛ        раз в секунду дописывать в ФАЙЛ истинное смещение каждого контроллера\n"
    "                      (строки JSON: time, address, offset_ms)\n"
    "  --clock-stands      часы стоят: каждое чтение показывает один и тот же момент\n"
    "  --clock-jumps С     часы скачут: каждое второе чтение показывает время на С секунд вперёд\n"
    "  --ignore-writes     на любую запись (каналы, смещения, яркость, пояс, часы...) ответить,\n"
    "                      что сделано, но ничего не менять\n"
    "  --ignore-set        на запись часов ответить, что сделано, но время не менять\n"
    "  --mute-set          на запись часов никогда не отвечать (выполнить, если нет --ignore-set)\n"
    "  --realtime          читать линию с приоритетом реального времени (где разрешено), чтобы\n"
    "                      приход байтов отмечался вовремя и на занятом ПК\n"
    "  --wire-speed БОД    байты идут столько, сколько на линии в БОД (по 10 бит)\n"
    "  --only-speed БОД    (с --pty) понимать запросы, только пока линия настроена на БОД: на\n"
    "                      другой скорости контроллер слышит шум и молчит\n"
    "  --frames ФАЙЛ       дописывать строку на запрос: монотонное и настенное время (мкс), байты, заметки\n"
    "  --state ФАЙЛ        взять состояние контроллера из ФАЙЛА и сохранять его туда (второй\n"
    "                      контроллер списка берёт ФАЙЛ.2 и так далее)\n"
    "  --help              этот текст\n");

struct Options {
    std::string pty_link, listen, connect, frames_path, state_path, truth_path;
    std::vector<std::uint8_t> addresses{17};
    std::vector<long long> clock_offsets_ms;  // one for all, or one per address
    std::vector<long long> delays_ms;  // one for all, or one per address
    std::vector<double> drift_ppm;     // one for all, or one per address
    bool echo = false;
    long wire_speed = 0;
    long only_speed = 0;  // with a pty: heard only while the line is set to it
    bool realtime = false;  // stamp arrivals from a real-time thread
    ControllerFaults faults;
};

[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "clock-sim: %s\n%s", what.c_str(), _(kUsage));
    std::exit(2);
}

long number(const std::string& text, const char* option, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v < lo || v > hi)
        usage_error(format_text(_("неверное значение %s: '%s'"), option, text.c_str()));
    return v;
}

std::int64_t wall_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_until_mono(std::int64_t us) {
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stop_requested) {
    }
}

// A log the simulator appends to line by line (frames, truth); one it
// cannot open ends the start.
FILE* open_log(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, _("clock-sim: не удалось открыть %s: %s\n"), path.c_str(), file_error_text(errno).c_str());
        std::exit(3);
    }
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// The speed a pty's line is set to now, as the PC set it (0 when unknown).
long line_speed(int fd) { return long(serial_get_baud(fd)); }

// Replies that a PC has not read yet wait here, per link; a TCP client that
// lets more than this pile up is dropped, so that it cannot silence the
// simulator for the others.
constexpr size_t kOutputMax = 16384;

// One line to a PC: a pseudo-terminal master or a TCP connection.
struct Link {
    int fd = -1;
    bool socket = false;
    bool dead = false;  // to be closed at the end of the round
    Bytes out;          // bytes the line did not take yet
    FrameParser parser;
    std::int64_t line_free_us = 0;   // when the (half-duplex) line has carried its last byte
    std::int64_t last_byte_us = 0; // arrival of the newest byte
    std::int64_t last_read_us = 0; // when the newest bytes were read
    int settings_fd = -1;          // a pty's slave: the line's settings as the PC made them
};

class Simulator {
public:
    explicit Simulator(const Options& o) : opt_(o) {
        for (size_t i = 0; i < o.addresses.size(); ++i) {
            controllers_.emplace_back(o.addresses[i]);
            Controller& c = controllers_.back();
            c.faults = o.faults;
            if (!o.clock_offsets_ms.empty()) c.state.clock_offset_ms = per_controller(o.clock_offsets_ms, i, 0LL);
            c.drift_ppm = per_controller(o.drift_ppm, i, 0.0);
            c.drift_from_ms = local_now_ms();
            if (!o.state_path.empty()) c.load(state_path(i));
        }
        if (!o.frames_path.empty()) frames_ = open_log(o.frames_path);
        if (!o.truth_path.empty()) truth_ = open_log(o.truth_path);
        char_us_ = o.wire_speed > 0 ? 10 * 1000000 / o.wire_speed : 0;
    }

    ~Simulator() {
        save_state();
        if (frames_) std::fclose(frames_);
        if (truth_) std::fclose(truth_);
    }

    // When the next line of truth is due (the next whole second of the wall
    // clock), in the monotonic clock's microseconds; -1 without --truth.
    std::int64_t truth_due_us() const {
        if (!truth_) return -1;
        const std::int64_t wall = wall_us();
        return mono_us() + (1000000 - wall % 1000000);
    }

    // Each controller's true offset, once per second of the wall clock.
    void write_truth() {
        if (!truth_) return;
        const std::int64_t wall = wall_us();
        if (wall / 1000000 == last_truth_s_) return;
        last_truth_s_ = wall / 1000000;
        tm t{};
        const time_t secs = time_t(wall / 1000000);
        localtime_r(&secs, &t);
        const std::int64_t local_ms = (std::int64_t(secs) + t.tm_gmtoff) * 1000 + (wall % 1000000) / 1000;
        for (const Controller& c : controllers_)
            std::fprintf(truth_, "{\"time\":%.3f,\"address\":%u,\"offset_ms\":%.3f}\n", double(wall) / 1e6,
                         unsigned(c.address()), c.offset_at(local_ms));
    }

    // Bytes arrived on a link: feed them one by one with their arrival times.
    void received(Link& link, const std::uint8_t* bytes, size_t n) {
        const std::int64_t now = mono_us();
        link.last_read_us = now;
        if (opt_.only_speed > 0 && link.settings_fd >= 0) {
            // At another speed a UART hears noise: nothing of it is a frame.
            const long speed = line_speed(link.settings_fd);
            if (speed != opt_.only_speed) {
                link.parser.drop_partial();
                if (frames_)
                    std::fprintf(frames_, "%lld %lld ; %zu bytes at %ld baud, heard only at %ld\n",
                                 static_cast<long long>(now), static_cast<long long>(wall_us()), n, speed,
                                 opt_.only_speed);
                return;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            std::int64_t arrival = now;
            if (char_us_) {
                link.line_free_us = std::max(link.line_free_us, now) + char_us_;
                arrival = link.line_free_us;
            }
            link.last_byte_us = arrival;
            link.parser.push(&bytes[i], 1);
            while (auto frame = link.parser.next(false)) answer(link, *frame, arrival);
        }
    }

    // The line has been quiet: a frame whose length was still open is
    // complete, and what is left of a torn frame (a PC killed mid-request,
    // noise) is dropped, so that the next request is answered at once.
    void idle(Link& link) {
        while (auto frame = link.parser.next(true)) answer(link, *frame, link.last_byte_us);
        const size_t before = link.parser.skipped;
        link.parser.drop_partial();
        if (frames_ && link.parser.skipped > before)
            std::fprintf(frames_, "%lld %lld ; dropped %zu bytes of a torn frame\n", static_cast<long long>(mono_us()),
                         static_cast<long long>(wall_us()), link.parser.skipped - before);
    }

    // How long the line must be quiet before idle(): a few byte times, and
    // never less than 10 ms.
    int quiet_gap_ms() const { return int(std::max<std::int64_t>(10, 3 * char_us_ / 1000 + 1)); }

    // Moves waiting output to the line, as far as it takes it.
    static void flush(Link& link) {
        size_t done = 0;
        while (done < link.out.size()) {
            const ssize_t n = link.socket ? ::send(link.fd, link.out.data() + done, link.out.size() - done, MSG_NOSIGNAL)
                                          : ::write(link.fd, link.out.data() + done, link.out.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0 && errno != EAGAIN) link.dead = link.socket;
                break;
            }
        }
        link.out.erase(link.out.begin(), link.out.begin() + long(done));
    }

    void save_state() {
        for (size_t i = 0; i < controllers_.size(); ++i) {
            Controller& c = controllers_[i];
            if (!opt_.state_path.empty() && c.changed) {
                c.save(state_path(i));
                c.changed = false;
            }
        }
    }

private:
    std::string state_path(size_t index) const {
        return index == 0 ? opt_.state_path : opt_.state_path + "." + std::to_string(index + 1);
    }

    // The controllers on the line all hear the frame; each answers only
    // its own address, and the identity request at the default address is
    // answered by the first alone, so that replies do not collide.
    Exchange handle(const Bytes& frame, std::int64_t local_ms) {
        return controllers_[answering(frame)].handle(frame, local_ms);
    }
    size_t answering(const Bytes& frame) const {
        for (size_t i = 0; i < controllers_.size(); ++i)
            if (controllers_[i].addressed(frame)) return i;
        return 0;  // "other address"
    }
    // One for all, or the answering controller's own.
    template <class T>
    static T per_controller(const std::vector<T>& values, size_t index, T none) {
        return values.empty() ? none : values[values.size() == 1 ? 0 : index];
    }

    // A UART shifts a frame out byte after byte with no gap: each byte is
    // on the line a byte time after the one before it, however late this
    // thread wakes for it (a late wake-up hands over the bytes due at once).
    void send_paced(Link& link, const Bytes& bytes) {
        if (char_us_) link.line_free_us = std::max(link.line_free_us, mono_us());
        for (std::uint8_t b : bytes) {
            if (link.dead) return;
            if (char_us_) {
                link.line_free_us += char_us_;
                sleep_until_mono(link.line_free_us);
            }
            link.out.push_back(b);
            flush(link);
            if (link.out.size() > kOutputMax) {
                // Nobody reads: a client is dropped; on the one line of a pty
                // the oldest replies go.
                if (link.socket) link.dead = true;
                else link.out.clear();
            }
        }
    }

    void answer(Link& link, const Bytes& frame, std::int64_t arrival_mono) {
        if (char_us_) sleep_until_mono(arrival_mono);  // act when the last byte is in
        const std::int64_t arrival_wall = wall_us() - (mono_us() - arrival_mono);
        tm t{};
        const time_t secs = time_t(arrival_wall / 1000000);
        localtime_r(&secs, &t);
        const std::int64_t local_ms = (std::int64_t(secs) + t.tm_gmtoff) * 1000 + (arrival_wall % 1000000) / 1000;
        Exchange ex = handle(frame, local_ms);
        if (frames_) {
            std::string hex;
            char buf[4];
            for (std::uint8_t b : frame) {
                std::snprintf(buf, sizeof buf, hex.empty() ? "%02X" : " %02X", b);
                hex += buf;
            }
            std::fprintf(frames_, "%lld %lld %s%s%s\n", static_cast<long long>(arrival_mono),
                         static_cast<long long>(arrival_wall), hex.c_str(), ex.note.empty() ? "" : " ; ",
                         ex.note.c_str());
        }
        save_state();
        if (opt_.echo) send_paced(link, frame);
        if (ex.reply.empty()) return;
        const long long delay_ms = per_controller(opt_.delays_ms, answering(frame), 0LL);
        if (delay_ms > 0) sleep_until_mono(mono_us() + std::int64_t(delay_ms) * 1000);
        send_paced(link, ex.reply);
    }

    Options opt_;
    std::vector<Controller> controllers_;
    std::FILE* frames_ = nullptr;
    std::FILE* truth_ = nullptr;
    std::int64_t last_truth_s_ = 0;
    std::int64_t char_us_ = 0;
};

bool parse_host_port(const std::string& text, std::string& host, int& port, const char* default_host) {
    const auto colon = text.rfind(':');
    host = colon == std::string::npos ? default_host : text.substr(0, colon);
    const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
    char* end = nullptr;
    long v = std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end || v < 0 || v > 65535) return false;
    if (host == "localhost") host = "127.0.0.1";
    port = int(v);
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

sockaddr_in make_addr(const std::string& host, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    return sa;
}

// A comma-separated list of numbers in [lo, hi].
std::vector<long long> number_list(const std::string& text, const char* option, long long lo, long long hi) {
    std::vector<long long> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        out.push_back(number(text.substr(from, comma - from), option, lo, hi));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

std::vector<double> real_list(const std::string& text, const char* option, double lo, double hi) {
    std::vector<double> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma - from);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(item.c_str(), &end);
        if (item.empty() || *end || errno || !(v >= lo && v <= hi))
            usage_error(format_text(_("неверное значение %s: '%s'"), option, text.c_str()));
        out.push_back(v);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

std::vector<std::uint8_t> address_list(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const auto a = std::uint8_t(number(item, "--address", 0, 255));
        if (std::find(out.begin(), out.end(), a) != out.end()) usage_error(format_text(_("--address: %s дан дважды"), item.c_str()));
        out.push_back(a);
    }
    if (out.empty() || text.back() == ',') usage_error(format_text(_("неверное значение %s: '%s'"), "--address", text.c_str()));
    return out;
}

int open_pty(const std::string& link_path, int& slave_keep) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const char* slave_name = ptsname(master);
    if (!slave_name) return -1;
    // Holding the slave open keeps the master readable between PC sessions.
    slave_keep = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_keep, &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep, TCSANOW, &t);
    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, _("clock-sim: %s есть и не символическая ссылка; не заменяю его\n"), link_path.c_str());
            std::exit(3);
        }
        ::unlink(link_path.c_str());
    }
    if (::symlink(slave_name, link_path.c_str()) != 0) {
        std::fprintf(stderr, _("clock-sim: не удалось создать %s: %s\n"), link_path.c_str(), file_error_text(errno).c_str());
        std::exit(3);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(format_text(_("%s: нужно значение"), a.c_str()));
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(_(kUsage), stdout);
            std::exit(0);
        } else if (a == "--pty") o.pty_link = value();
        else if (a == "--listen") o.listen = value();
        else if (a == "--connect") o.connect = value();
        else if (a == "--address") o.addresses = address_list(value());
        else if (a == "--clock-offset") {
            constexpr long kCentury = 100L * 366 * 24 * 3600 * 1000;
            o.clock_offsets_ms = number_list(value(), "--clock-offset", -kCentury, kCentury);
        }
        else if (a == "--silent") o.faults.silent = true;
        else if (a == "--status") o.faults.status = std::uint8_t(number(value(), "--status", 0xFE, 0xFF));
        else if (a == "--bad-checksum") o.faults.bad_checksum = true;
        else if (a == "--clock-stands") o.faults.clock_stands = true;
        else if (a == "--ignore-writes") o.faults.ignore_writes = true;
        else if (a == "--clock-jumps") o.faults.clock_jumps_s = int(number(value(), "--clock-jumps", -86400, 86400));
        else if (a == "--ignore-set") o.faults.ignore_set = true;
        else if (a == "--mute-set") o.faults.mute_set = true;
        else if (a == "--delay") o.delays_ms = number_list(value(), "--delay", 0, 60000);
        else if (a == "--echo") o.echo = true;
        else if (a == "--drop") o.faults.drop_every = int(number(value(), "--drop", 1, 1000000));
        else if (a == "--lossy-after") o.faults.lossy_after_ms = int(number(value(), "--lossy-after", 0, 86400000));
        else if (a == "--silent-after") o.faults.silent_after = int(number(value(), "--silent-after", 1, 1000000));
        else if (a == "--wire-speed") o.wire_speed = number(value(), "--wire-speed", 50, 4000000);
        else if (a == "--only-speed") o.only_speed = number(value(), "--only-speed", 50, 4000000);
        else if (a == "--frames") o.frames_path = value();
        else if (a == "--drift-ppm") o.drift_ppm = real_list(value(), "--drift-ppm", -100000, 100000);
        else if (a == "--truth") o.truth_path = value();
        else if (a == "--realtime") o.realtime = true;
        else if (a == "--state") o.state_path = value();
        else usage_error(format_text(_("неизвестный параметр '%s'"), a.c_str()));
    }
    if (int(!o.pty_link.empty()) + int(!o.listen.empty()) + int(!o.connect.empty()) != 1)
        usage_error(_("дайте ровно один из --pty, --listen и --connect"));
    if (o.only_speed > 0 && o.pty_link.empty())
        usage_error(_("--only-speed: скорость есть только у линии псевдотерминала (--pty)"));
    const std::pair<const char*, std::size_t> lists[] = {
        {"--clock-offset", o.clock_offsets_ms.size()}, {"--delay", o.delays_ms.size()}, {"--drift-ppm", o.drift_ppm.size()}};
    for (const auto& [name, size] : lists)
        if (size > 1 && size != o.addresses.size())
            usage_error(format_text(_("%s: дайте одно значение или по одному на каждый из %zu адресов"), name,
                                    o.addresses.size()));
    return o;
}
std::string address_text(const Options& o) {
    std::string t;
    for (std::uint8_t a : o.addresses) t.append(t.empty() ? "" : ",").append(std::to_string(a));
    return t;
}
}  // namespace

namespace {
// Asks for the real-time class where it is allowed: on a busy PC an
// ordinary process reads the line milliseconds late now and then, and takes
// a request for later than it came.
void take_realtime_priority() {
    sched_param rt{};
    rt.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0)
        std::fprintf(stderr, _("clock-sim: --realtime: %s; на занятом ПК приход может отмечаться с опозданием\n"),
                     file_error_text(errno).c_str());
}

// The simulator's lines: a pseudo-terminal, the clients of a listening
// socket, or one connection it makes and makes again; served from one poll.
class Lines {
public:
    explicit Lines(const Options& opt) : opt_(opt), sim_(std::make_unique<Simulator>(opt)) {}

    // Opens the pseudo-terminal or the listening socket, or checks where to
    // connect; 0, or the exit code after saying why not.
    int open() {
        if (!opt_.pty_link.empty()) return open_pty_line();
        if (!opt_.listen.empty()) return open_listener();
        if (!parse_host_port(opt_.connect, host_, port_, "127.0.0.1"))
            usage_error(format_text(_("неверное значение %s: '%s' (УЗЕЛ:ПОРТ с числовым адресом IPv4)"), "--connect",
                                    opt_.connect.c_str()));
        return 0;
    }

    // Connects where asked, waits for what comes next and serves it.
    void turn() {
        if (connects()) {
            start_connect();
            check_connect();
        }
        std::vector<pollfd> fds;
        for (auto& l : links_) fds.push_back({l->fd, short(POLLIN | (l->out.empty() ? 0 : POLLOUT)), 0});
        const size_t links_polled = links_.size();
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        if (connecting_ >= 0) fds.push_back({connecting_, POLLOUT, 0});
        const int r = poll(fds.data(), nfds_t(fds.size()), wait_ms());
        if (r < 0 && errno != EINTR) {
            failed_ = true;
            return;
        }
        sim_->write_truth();
        // Each line that has been quiet long enough after part of a frame.
        for (auto& l : links_)
            if (l->parser.waiting() && mono_us() - l->last_read_us >= gap_us()) sim_->idle(*l);
        if (r <= 0) return;
        serve(fds);
        if (listener_ >= 0 && (fds[links_polled].revents & POLLIN)) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) add_link(fd);
        }
    }
    bool failed() const { return failed_; }

    ~Lines() {
        sim_.reset();  // saves the state
        if (pty_linked_) ::unlink(opt_.pty_link.c_str());
        for (auto& l : links_) ::close(l->fd);
        if (slave_keep_ >= 0) ::close(slave_keep_);
    }

private:
    int open_pty_line() {
        auto link = std::make_unique<Link>();
        link->fd = open_pty(opt_.pty_link, slave_keep_);
        if (link->fd < 0) {
            std::fprintf(stderr, _("clock-sim: не удалось открыть псевдотерминал: %s\n"), file_error_text(errno).c_str());
            return 3;
        }
        pty_linked_ = true;
        link->settings_fd = slave_keep_;
        std::printf(_("clock-sim: контроллер %s на %s (%s)\n"), address_text(opt_).c_str(), ptsname(link->fd),
                    opt_.pty_link.c_str());
        links_.push_back(std::move(link));
        return 0;
    }

    int open_listener() {
        if (!parse_host_port(opt_.listen, host_, port_, "127.0.0.1"))
            usage_error(format_text(_("неверное значение %s: '%s'"), "--listen", opt_.listen.c_str()));
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = make_addr(host_, port_);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
            std::fprintf(stderr, _("clock-sim: не удалось слушать %s: %s\n"), opt_.listen.c_str(),
                         file_error_text(errno).c_str());
            return 3;
        }
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        std::printf(_("clock-sim: контроллер слушает %s:%d\n"), host_.c_str(), ntohs(addr.sin_port));
        return 0;
    }

    bool connects() const { return !opt_.connect.empty() && links_.empty(); }

    // A connect every half second while there is no link; the loop goes on
    // while one is under way.
    void start_connect() {
        if (connecting_ >= 0 || mono_us() < next_connect_) return;
        next_connect_ = mono_us() + 500000;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr = make_addr(host_, port_);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            adopt(fd);
        else if (fd >= 0 && errno == EINPROGRESS)
            connecting_ = fd;
        else if (fd >= 0)
            ::close(fd);
    }

    void check_connect() {
        if (connecting_ < 0) return;
        pollfd p{connecting_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 0) > 0) {
            if (getsockopt(connecting_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                adopt(connecting_);
            else
                ::close(connecting_);
            connecting_ = -1;
        } else if (mono_us() >= next_connect_ + 10000000) {  // a handshake nobody finishes
            ::close(connecting_);
            connecting_ = -1;
        }
    }

    std::int64_t gap_us() const { return std::int64_t(sim_->quiet_gap_ms()) * 1000; }

    // Asleep until something happens: a byte, a client, the end of the
    // quiet gap after part of a frame, the next connect attempt, or the next
    // second of truth.
    int wait_ms() const {
        std::int64_t wake_us = -1;
        for (auto& l : links_)
            if (l->parser.waiting())
                wake_us = wake_us < 0 ? l->last_read_us + gap_us() : std::min(wake_us, l->last_read_us + gap_us());
        if (connects()) wake_us = connecting_ >= 0 ? next_connect_ + 10000000 : next_connect_;
        if (const std::int64_t truth = sim_->truth_due_us(); truth >= 0) wake_us = wake_us < 0 ? truth : std::min(wake_us, truth);
        return wake_us < 0 ? -1 : int(std::max<std::int64_t>(0, (wake_us - mono_us()) / 1000 + 1));
    }

    // What each line has to give and to take; lines that ended are dropped.
    void serve(const std::vector<pollfd>& fds) {
        for (size_t i = 0; i < links_.size(); ++i) {
            Link& l = *links_[i];
            if (fds[i].revents & POLLOUT) Simulator::flush(l);
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            std::uint8_t buf[1024];
            const ssize_t n = l.socket ? recv(l.fd, buf, sizeof buf, 0) : read(l.fd, buf, sizeof buf);
            if (n > 0) {
                sim_->received(l, buf, size_t(n));
            } else if ((n == 0 || (errno != EAGAIN && errno != EINTR)) && l.socket) {
                ::close(l.fd);
                l.fd = -1;
            }
        }
        for (auto& l : links_) {
            if (l->dead && l->fd >= 0) {
                ::close(l->fd);
                l->fd = -1;
            }
        }
        std::erase_if(links_, [](const std::unique_ptr<Link>& l) { return l->fd < 0; });
    }

    void add_link(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto link = std::make_unique<Link>();
        link->fd = fd;
        link->socket = true;
        links_.push_back(std::move(link));
    }

    void adopt(int fd) {
        add_link(fd);
        std::printf(_("clock-sim: подключён к %s:%d\n"), host_.c_str(), port_);
        std::fflush(stdout);
    }

    const Options& opt_;
    std::unique_ptr<Simulator> sim_;
    std::vector<std::unique_ptr<Link>> links_;
    int listener_ = -1, slave_keep_ = -1;
    std::string host_;
    int port_ = 0;
    std::int64_t next_connect_ = 0;
    int connecting_ = -1;  // a connect under way
    bool failed_ = false;
    bool pty_linked_ = false;  // the link to the pseudo-terminal is ours to remove
};
}  // namespace

int main(int argc, char** argv) {
    language_init();
    const Options opt = parse(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (opt.realtime) take_realtime_priority();
    // A paced line keeps its byte times to a microsecond or two, not to the
    // 50 us a sleep may otherwise run over.
    if (opt.wire_speed > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    Lines lines(opt);
    if (const int code = lines.open()) return code;
    std::fflush(stdout);
    while (!stop_requested && !lines.failed()) lines.turn();
    return 0;
}
