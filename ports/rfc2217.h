// Telnet with the Com Port Control option (RFC 854, RFC 2217), as the client
// of a serial server speaks it: data with IAC doubled, the options it wants
// (binary both ways, no go-ahead, com port control), the line's settings
// as subnegotiations, and what the server sends split into the line's data,
// the answers it needs, and the settings it confirmed.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

namespace rfc2217 {
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// The client's commands; the server answers each with its code + 100.
enum Command : std::uint8_t {
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    PurgeData = 12,
};
constexpr std::uint8_t kServerAnswer = 100;

// SET-CONTROL values for the modem lines; PURGE-DATA's for both buffers.
constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
constexpr std::uint8_t kPurgeBoth = 3;

// The line's data for the Telnet stream: each IAC doubled.
Bytes escape(const std::uint8_t* data, int count);
// What the client asks for at the start: WILL/DO BINARY, WILL/DO
// SUPPRESS-GO-AHEAD, WILL COM-PORT-OPTION.
Bytes opening();
// IAC SB COM-PORT-OPTION command value IAC SE, the value's IACs doubled.
Bytes subnegotiation(Command command, const Bytes& value);
Bytes set_baud_rate(std::uint32_t speed);
Bytes set_data_size(std::uint8_t bits);
// parity as the port takes it: N, O, E, M, S (Z as S).
Bytes set_parity(char parity);
Bytes set_stop_size(std::uint8_t stop_bits);
Bytes set_control(std::uint8_t value);
Bytes purge_data(std::uint8_t value);

// What the server said, read as it comes (any split of the stream).
class Reader {
public:
    // Reads `count` bytes: the line's data is added to `data`, the answers
    // the server's requests need to `answers`.
    void feed(const std::uint8_t* in, int count, Bytes& data, Bytes& answers);

    bool com_port_accepted() const { return com_port_ == Agreed::Yes; }
    bool com_port_refused() const { return com_port_ == Agreed::No; }
    // The settings the server confirmed (0 while none).
    std::uint32_t baud_rate() const { return baud_rate_; }
    std::uint8_t data_size() const { return data_size_; }
    std::uint8_t parity() const { return parity_; }
    std::uint8_t stop_size() const { return stop_size_; }
    int confirmations() const { return confirmations_; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    enum class Agreed { Asked, Yes, No };
    void option(std::uint8_t verb, std::uint8_t code, Bytes& answers);
    void keep_sub(std::uint8_t b);
    void subnegotiation_done();
    static constexpr std::size_t kSubMax = 64;

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    Bytes sub_;
    bool sub_overflow_ = false;
    Agreed com_port_ = Agreed::Asked;
    // The options the client is willing to use, and wants the server to
    // use, as agreed so far (what opening() asks for, until refused).
    std::bitset<256> we_will_, we_do_;
    bool started_ = false;
    std::uint32_t baud_rate_ = 0;
    std::uint8_t data_size_ = 0, parity_ = 0, stop_size_ = 0;
    int confirmations_ = 0;
};
}  // namespace rfc2217
