/*
 * Simulates a clock controller at the far end of the line. FrameParser::next cuts whole frames out
 * of the received bytes; handle decides whether a frame is for this controller and whether the
 * fault settings let it through, and act carries it out and builds the reply. The clock does not
 * tick: it is an offset from the caller's local milliseconds, stored by a setting and added back
 * by a read. An empty reply means that the request goes unanswered.
 */
#include "controller.h"

#include "commands.h"
#include "frame.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {
constexpr std::uint8_t kDone = 0x00, kBadParameter = 0xFE, kError = 0xFF;

bool valid_bcd(std::uint8_t b, int max) {
    return (b >> 4) <= 9 && (b & 15) <= 9 && from_bcd(b) <= max;
}

const CommandSpec* spec_of(std::uint8_t code, int data_bytes = -1) {
    for (const CommandSpec& c : kCommands)
        if (code >= c.first_code && code <= c.last_code && (data_bytes < 0 || c.data_bytes == data_bytes)) return &c;
    return nullptr;
}

// Rounds down, not toward zero, so moments before 1970 still split into a day and a positive rest:
// -1 ms is second -1, millisecond 999.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(int y, int m, int d) {
    // Counts the year from March, so that a leap day comes last and the month lengths follow one
    // formula. 1970-01-01 becomes day 306 of year 1969: 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const int yoe = int(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Adding 11 keeps the sum positive for negative days (% leaves -6 to 6) and puts day 0, a
// Thursday, at 4.
int weekday_of(std::int64_t days) { return int(((days % 7) + 11) % 7); }  // 0 = Sunday

int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return d[m - 1];
}
}  // namespace

std::int64_t local_now_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    // The zone's offset is added here, so clock_at and write_clock can split and join local time
    // without any zone arithmetic.
    return (std::int64_t(tv.tv_sec) + t.tm_gmtoff) * 1000 + tv.tv_usec / 1000;
}

ControllerState::ControllerState() {
    std::memset(cells, 0xFF, sizeof cells);
    cells[CellAddress] = 17;
    cells[CellModel] = 0x01;
    cells[CellVersion] = 0x14;
    cells[CellChannels] = 0x00;
    cells[CellFlags] = 0x00;
    cells[CellBaudCode] = 0x03;  // 4800
    cells[CellZone] = 0x03;
    cells[CellBrightness] = 0x07;
    for (int i = 0; i < 8; ++i) cells[CellOffsets + i] = 0;
}

Controller::Controller(std::uint8_t address) { state.cells[CellAddress] = address; }

double Controller::offset_at(std::int64_t now_local_ms) const {
    return double(state.clock_offset_ms) + drift_ppm * 1e-6 * double(now_local_ms - drift_from_ms);
}

Controller::Time Controller::clock_at(std::int64_t now_local_ms) const {
    const std::int64_t ms = now_local_ms + std::int64_t(std::floor(offset_at(now_local_ms)));
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    // civil_from_days
    std::int64_t z = days + 719468;
    // The reverse of days_from_civil, again with the year beginning in March: mp 0 is March and mp
    // 10 is January, which belongs to the next calendar year, hence the 1 added to the year below.
    const std::int64_t era = floor_div(z, 146097);
    const int doe = int(z - era * 146097);
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    Time t{};
    t.day = doy - (153 * mp + 2) / 5 + 1;
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = int(yoe + era * 400) + (t.month <= 2);
    t.hour = int(sod / 3600);
    t.minute = int(sod / 60 % 60);
    t.second = int(sod % 60);
    t.millisecond = int(ms - secs * 1000);
    // 1 to 7, with 1 for Sunday while dow_shift is 0. The shift lets the clock show the weekday it
    // was given even when that disagrees with the date.
    t.day_of_week = (weekday_of(days) + state.dow_shift) % 7 + 1;
    return t;
}

bool Controller::addressed(const Bytes& f) const {
    // Command 0x21 is also taken at kDefaultAddress, so that a controller can be asked for its
    // address by a caller who does not know it.
    return f[1] == address() || (f[2] == 0x21 && f[1] == kDefaultAddress);
}

Exchange Controller::handle(const Bytes& f, std::int64_t now) {
    Exchange ex;
    ex.request = f;
    if (!addressed(f)) {
        ex.note = "other address";
        return ex;
    }
    // Only frames addressed here are counted. A request held back by a test below never reaches
    // act, so it changes none of the controller's cells or clock.
    if (++requests_ == 1) first_request_ms_ = now;
    if (faults.silent || (faults.silent_after > 0 && requests_ > std::uint64_t(faults.silent_after))) {
        ex.note = "silent";
        return ex;
    }
    if (faults.drop_every > 0 && requests_ % std::uint64_t(faults.drop_every) == 0) {
        ex.note = "dropped";
        return ex;
    }
    // Once the time is up, two of every three requests are lost and the third passes; until then
    // && leaves lossy_requests_ alone.
    if (faults.lossy_after_ms >= 0 && now - first_request_ms_ >= faults.lossy_after_ms &&
        ++lossy_requests_ % 3 != 0) {
        ex.note = "lost";
        return ex;
    }
    ex.reply = act(f, now, ex.note);
    return ex;
}

Bytes Controller::with_checksum(Bytes b) const {
    const std::uint8_t cs = frame_checksum(b.data(), b.size());
    b.push_back(faults.bad_checksum ? std::uint8_t(cs ^ 0xFF) : cs);
    return b;
}

// Acts whose parameters are checked; the state changes only when accepted.
template <class Apply>
Bytes Controller::act_if(bool ok, Apply apply) {
    // The order decides which answer wins: a forced status hides even a bad parameter, while
    // ignore_writes still refuses a bad one and answers done to the rest without applying it.
    if (faults.status) return Bytes{*faults.status};
    if (!ok) return Bytes{kBadParameter};
    if (faults.ignore_writes) return Bytes{kDone};
    apply();
    changed = true;
    return Bytes{kDone};
}

Bytes Controller::write_clock(const std::uint8_t* data, std::int64_t now, std::string& note) {
    // The data are hour, minute, second, weekday, day, month, year and a checksum over these
    // seven. A mismatch gets no reply at all, not an error byte.
    if (frame_checksum(data, 7) != data[7]) return note = "bad data checksum", Bytes{};
    // The month must be tested before days_in_month, which indexes a table by it. 30 February
    // passes the limit of 31 and is refused by the last test.
    const bool ok = valid_bcd(data[0], 23) && valid_bcd(data[1], 59) && valid_bcd(data[2], 59) && data[3] >= 1 &&
                    data[3] <= 7 && valid_bcd(data[5], 12) && from_bcd(data[5]) >= 1 && valid_bcd(data[6], 99) &&
                    valid_bcd(data[4], 31) && from_bcd(data[4]) >= 1 &&
                    from_bcd(data[4]) <= days_in_month(2000 + from_bcd(data[6]), from_bcd(data[5]));
    char buf[96];
    std::snprintf(buf, sizeof buf, "clock=20%02x-%02x-%02x %02x:%02x:%02x dow=%d", data[6], data[5], data[4], data[0],
                  data[1], data[2], data[3]);
    note = buf;
    if (ok && !faults.status && faults.ignore_set) {
        note += " ignored";
        return faults.mute_set ? Bytes{} : Bytes{kDone};
    }
    Bytes reply = act_if(ok, [&] {
        // The controller's second begins as the frame's last byte arrives.
        const std::int64_t days = days_from_civil(2000 + from_bcd(data[6]), from_bcd(data[5]), from_bcd(data[4]));
        const std::int64_t set_ms =
            (days * 86400 + from_bcd(data[0]) * 3600 + from_bcd(data[1]) * 60 + from_bcd(data[2])) * 1000;
        // The offset is taken against now and the drift starts again from now, so at this moment
        // the clock shows exactly the time that was set.
        state.clock_offset_ms = set_ms - now;
        drift_from_ms = now;
        // Weekday 2 sent with a Sunday's date gives 2 - 1 - 0 = 1, and clock_at turns that back
        // into (0 + 1) % 7 + 1 = 2. The + 7 keeps the shift within 0 to 6.
        state.dow_shift = ((data[3] - 1 - weekday_of(days)) % 7 + 7) % 7;
    });
    if (reply == Bytes{kDone})
        note.append(" offset_ms=").append(std::to_string(static_cast<long long>(state.clock_offset_ms)));
    // Whatever act_if did to the state stays done; only the answer is withheld.
    if (faults.mute_set) {
        note += " unanswered";
        return Bytes{};
    }
    return reply;
}

Bytes Controller::read_clock(std::int64_t now, std::string& note) {
    // A stopped clock shows the moment it stopped: the first read.
    if (faults.clock_stands && !stopped_at_) stopped_at_ = now;
    // A clock that jumps: every other read shows it whole seconds on.
    const std::int64_t jump_ms = faults.clock_jumps_s && (clock_reads_++ % 2) ? faults.clock_jumps_s * 1000LL : 0;
    const Time t = clock_at((faults.clock_stands ? *stopped_at_ : now) + jump_ms);
    char buf[64];
    // The note gives the offset at now, untouched by a standing or jumping clock: those change
    // what is shown, not the state.
    std::snprintf(buf, sizeof buf, "offset_ms=%lld", static_cast<long long>(std::llround(offset_at(now))));
    note = buf;
    return with_checksum({to_bcd(unsigned(t.hour)), to_bcd(unsigned(t.minute)), to_bcd(unsigned(t.second)),
                          std::uint8_t(t.day_of_week), to_bcd(unsigned(t.day)), to_bcd(unsigned(t.month)),
                          to_bcd(unsigned(t.year % 100))});
}

// The commands whose low nibble is their value: brightness, zone, a
// channel's offset written or read.
std::optional<Bytes> Controller::act_on_nibble(std::uint8_t code, const std::uint8_t* data) {
    auto& c = state.cells;
    if (code >= 0x50 && code <= 0x5F) {
        const int level = code & 15;
        return act_if(level >= 4 && level <= 7,
                      [&] { c[CellBrightness] = std::uint8_t((c[CellBrightness] & 0xF0) | level); });
    }
    if (code >= 0x70 && code <= 0x7F)
        return act_if(true, [&] { c[CellZone] = std::uint8_t((c[CellZone] & 0xF0) | (code & 15)); });
    if (code >= 0xC0 && code <= 0xCF) {
        const int channel = code & 15;
        // 0xC0 writes the value to all eight channels, 0xC3 to the third alone; 0xC9 to 0xCF are
        // refused.
        return act_if(channel <= 8 && data[0] <= 23, [&] {
            for (int ch = 1; ch <= 8; ++ch)
                if (channel == 0 || channel == ch) c[CellOffsets + ch - 1] = data[0];
        });
    }
    if (code >= 0xD0 && code <= 0xD8) {
        const int channel = code & 15;
        return Bytes{channel == 0 ? std::uint8_t(0) : c[CellOffsets + channel - 1], 0x00};
    }
    return std::nullopt;
}

Bytes Controller::act(const Bytes& f, std::int64_t now, std::string& note) {
    const std::uint8_t code = f[2];
    // The four bytes before the data are header, address, code and their checksum. A shorter f
    // would make the length below wrap round.
    const std::uint8_t* data = f.data() + 4;
    const size_t data_len = f.size() - 4;
    auto& c = state.cells;
    auto set_flag = [&](std::uint8_t flag, bool on) {
        return act_if(true, [&] { c[CellFlags] = std::uint8_t(on ? c[CellFlags] | flag : c[CellFlags] & ~flag); });
    };

    switch (code) {
        case kCmdSoundOff: return set_flag(kFlagSound, false);
        case kCmdSoundOn: return set_flag(kFlagSound, true);
        case kCmdServerOn: return set_flag(kFlagServer, true);
        case kCmdServerOff: return set_flag(kFlagServer, false);
        case kCmdPolarityDirect: return set_flag(kFlagInverse, false);
        case kCmdPolarityInverse: return set_flag(kFlagInverse, true);
        case 0x20:  // new address
            if (frame_checksum(data, 1) != data[1]) return note = "bad data checksum", Bytes{};
            return act_if(data[0] < kDefaultAddress, [&] { c[CellAddress] = data[0]; });
        case 0x21: return with_checksum({c[CellAddress], c[CellModel], c[CellVersion]});
        case 0x30:
            if (data_len == 2) {  // speed code
                if (frame_checksum(data, 1) != data[1]) return note = "bad data checksum", Bytes{};
                return act_if(data[0] <= 4, [&] { c[CellBaudCode] = data[0]; });
            }
            return act_if(true, [&] { c[CellChannels] = data[0]; });
        case 0x31: return {c[CellChannels], 0x00};
        case 0x40: return {data[0] < CellCount ? c[data[0]] : std::uint8_t(0xFF), 0x00};
        case 0x60: return write_clock(data, now, note);
        case 0x61: return read_clock(now, note);
        case 0x62: {
            if (frame_checksum(data, 7) != data[7]) return note = "bad data checksum", Bytes{};
            const bool ok = (data[0] == 0x00 || data[0] == 0xFF) && valid_bcd(data[1], 99);
            return act_if(ok, [&] { state.signed_value = (data[0] ? -1 : 1) * from_bcd(data[1]); });
        }
        default: break;
    }
    if (std::optional<Bytes> reply = act_on_nibble(code, data)) return *reply;
    note = "unknown command";
    return {kError};
}

bool Controller::save(const std::string& path) const {
    std::ostringstream out;
    out << "[controller]\ncells=";
    char buf[4];
    for (int i = 0; i < CellCount; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", state.cells[i]);
        out << buf;
    }
    out << "\nclock_offset_ms=" << state.clock_offset_ms << "\ndow_shift=" << state.dow_shift
        << "\nsigned_value=" << state.signed_value << "\n";
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << out.str();
        if (!f.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool Controller::load(const std::string& path) {
    std::ifstream f(path);
    if (!f) return false;
    // Works on a copy of the present state: a key missing from the file keeps its value, and a
    // failure part-way leaves the state untouched.
    ControllerState s = state;
    std::string line;
    while (std::getline(f, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        try {
            if (key == "cells" && value.size() >= 2 * CellCount) {
                for (int i = 0; i < CellCount; ++i) s.cells[i] = std::uint8_t(std::stoul(value.substr(2 * i, 2), nullptr, 16));
            } else if (key == "clock_offset_ms") {
                // Within a century of the PC's clock; more cannot be a clock.
                constexpr long long kCentury = 100LL * 366 * 24 * 3600 * 1000;
                s.clock_offset_ms = std::stoll(value);
                if (s.clock_offset_ms > kCentury || s.clock_offset_ms < -kCentury) return false;
            } else if (key == "dow_shift") {
                s.dow_shift = ((std::stoi(value) % 7) + 7) % 7;
            } else if (key == "signed_value") {
                s.signed_value = std::stoi(value);
            }
        } catch (const std::exception&) {
            return false;  // a damaged file changes nothing
        }
    }
    state = s;
    return true;
}

std::optional<Bytes> FrameParser::next(bool idle) {
    for (;;) {
        size_t start = 0;
        while (start < buf_.size() && buf_[start] != kFrameHeader) ++start;
        skipped += start;
        buf_.erase(buf_.begin(), buf_.begin() + long(start));
        if (buf_.size() < 4) return std::nullopt;
        // Drops one byte, not all four, because the real header may be among the other three.
        if (frame_checksum(buf_.data(), 3) != buf_[3]) {  // not a frame start: resynchronise
            buf_.erase(buf_.begin());
            ++skipped;
            continue;
        }
        const std::uint8_t code = buf_[2];
        size_t data = 0;
        // The sixth byte settles the length: a first data byte of 0 to 4 followed by its own
        // checksum is a speed code; otherwise the data is one byte and the sixth is left for the
        // next frame. With only five bytes the frame waits, unless idle lets it pass as a mask.
        if (code == 0x30) {
            // Channel mask (one byte) or speed code and its checksum (two).
            if (buf_.size() >= 6)
                data = buf_[5] == frame_checksum(&buf_[4], 1) && buf_[4] <= 4 ? 2 : 1;
            else if (buf_.size() == 5 && idle)
                data = 1;
            else
                return std::nullopt;
        } else if (const CommandSpec* s = spec_of(code)) {
            data = s->data_bytes;
        }
        // An incomplete frame stays in the buffer for the next call. A code with no row in
        // kCommands passes here without data, so act can answer it with kError.
        if (buf_.size() < 4 + data) return std::nullopt;
        Bytes frame(buf_.begin(), buf_.begin() + long(4 + data));
        buf_.erase(buf_.begin(), buf_.begin() + long(4 + data));
        return frame;
    }
}
