// A model of the clock controller: its state and its answers to request
// frames. The transports of clock-sim and the simulated USB converter feed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// EEPROM cells that hold the controller's settings.
enum Cell : int {
    CellAddress = 0,
    CellModel = 1,
    CellVersion = 2,
    CellChannels = 3,
    CellFlags = 4,  // bit 0 sound, bit 1 server mode, bit 2 inverse outputs
    CellBaudCode = 5,
    CellZone = 6,        // low nibble
    CellBrightness = 7,  // low nibble
    CellOffsets = 8,     // 8 cells, channels 1..8
    CellCount = 32,
};
constexpr std::uint8_t kFlagSound = 1, kFlagServer = 2, kFlagInverse = 4;

struct ControllerFaults {
    bool silent = false;
    std::optional<std::uint8_t> status;  // every act answers this
    bool bad_checksum = false;           // read replies carry a wrong checksum
    int drop_every = 0;                  // no reply to every Nth request
    int silent_after = 0;                // no reply to anything after the first N requests
    int lossy_after_ms = -1;             // from this long after the first request, two replies in three lost
    bool clock_stands = false;           // the clock reads the same moment every time
    int clock_jumps_s = 0;               // every other read shows the clock this many seconds on
    bool ignore_writes = false;          // settings writes are answered as done, and nothing changes
    bool ignore_set = false;             // a clock set is answered as done, and the clock kept
    bool mute_set = false;               // a clock set is carried out (or not) but never answered
};

struct ControllerState {
    std::uint8_t cells[CellCount] = {};
    std::int64_t clock_offset_ms = 0;  // controller's local time minus the PC's
    int dow_shift = 0;                 // day of week = weekday of the date + shift
    std::int32_t signed_value = 0;
    ControllerState();
};

// One answered (or ignored) request.
struct Exchange {
    Bytes request;
    Bytes reply;        // empty: no reply
    std::string note;   // what the controller made of it, for the frames file
};

class Controller {
public:
    explicit Controller(std::uint8_t address = 17);

    // Handles one complete frame that arrived (its last byte) at `now_local_ms`,
    // the PC's local time in ms since the epoch.
    Exchange handle(const Bytes& frame, std::int64_t now_local_ms);

    // The controller's date and time at a PC local time.
    struct Time {
        int year, month, day, hour, minute, second, millisecond, day_of_week;
    };
    Time clock_at(std::int64_t now_local_ms) const;

    std::uint8_t address() const { return state.cells[CellAddress]; }
    // The frame is for this controller: its address, or the identity
    // request at the default address.
    bool addressed(const Bytes& frame) const;
    bool save(const std::string& path) const;
    bool load(const std::string& path);

    // The controller's clock minus the PC's local time at `now_local_ms`,
    // with its drift since it was last set (or started).
    double offset_at(std::int64_t now_local_ms) const;

    ControllerState state;
    ControllerFaults faults;
    // How fast the clock runs against the PC's, in millionths (a quartz a
    // little off), and since when: the last set, or the simulator's start.
    double drift_ppm = 0;
    std::int64_t drift_from_ms = 0;
    bool changed = false;  // state changed since the caller last looked

private:
    Bytes act(const Bytes& f, std::int64_t now, std::string& note);
    Bytes write_clock(const std::uint8_t* data, std::int64_t now, std::string& note);
    Bytes read_clock(std::int64_t now, std::string& note);
    std::optional<Bytes> act_on_nibble(std::uint8_t code, const std::uint8_t* data);
    Bytes with_checksum(Bytes b) const;
    template <class Apply>
    Bytes act_if(bool ok, Apply apply);
    std::uint64_t requests_ = 0;
    std::int64_t first_request_ms_ = 0;  // when the first request addressed to it came
    std::uint64_t lossy_requests_ = 0;   // requests heard on the lossy stretch
    std::optional<std::int64_t> stopped_at_;
    std::uint64_t clock_reads_ = 0;
};

// Splits a byte stream into request frames by the command table.
class FrameParser {
public:
    void push(const std::uint8_t* bytes, size_t count) { buf_.insert(buf_.end(), bytes, bytes + count); }
    // The next complete frame. With `idle` (the line has been quiet), a frame
    // whose length is still open (0x30 with one data byte) is taken as it is.
    std::optional<Bytes> next(bool idle = false);
    bool waiting() const { return !buf_.empty(); }
    // Forgets an unfinished frame (counted as skipped).
    void drop_partial() {
        skipped += buf_.size();
        buf_.clear();
    }
    size_t skipped = 0;  // bytes dropped while looking for a header

private:
    Bytes buf_;
};

// PC local time in ms since the epoch (wall clock plus the zone's offset).
std::int64_t local_now_ms();
