// What a port may be set to, decided once for the option parser, the
// command table, the port dialog and the com.ini reader: the name, the
// speeds, the parities, data and stop bits, and the transceiver types.
#pragma once

#include "language.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct PortSettings;

// A name a port can have: 1 to kPortNameLongest bytes. One given for a
// single run (--port) is judged further by the port layer, which says why
// a name of its kind is wrong.
inline constexpr std::size_t kPortNameLongest = 99;
constexpr bool port_name_length_fits(std::string_view name) {
    return !name.empty() && name.size() <= kPortNameLongest;
}
// A name com.ini can hold and read back as it was written: one word of
// printable characters, of a length that fits.
constexpr bool port_name_fits(std::string_view name) {
    if (!port_name_length_fits(name)) return false;
    for (unsigned char ch : name)
        if (ch <= ' ' || ch == 0x7F) return false;
    return true;
}

inline constexpr std::uint32_t kOfferedSpeeds[] = {110,   300,   600,   1200,  2400,  4800,  9600,
                                                   14400, 19200, 38400, 56000, 57600, 115200};

constexpr bool speed_is_offered(std::uint32_t speed) {
    for (std::uint32_t s : kOfferedSpeeds)
        if (s == speed) return true;
    return false;
}

// " 110 300 ... 115200": the offered speeds, for messages.
inline std::string offered_speeds_text() {
    std::string list;
    for (std::uint32_t s : kOfferedSpeeds) list.append(" ").append(std::to_string(s));
    return list;
}

// The parity letters as com.ini stores them, in the dialog's order: none,
// even, odd, mark, space ("Z"; "S" on the command line means the same).
inline constexpr char kParityLetters[] = "NEOMZ";
// The letter's place in kParityLetters, or -1.
constexpr int parity_index(char letter) {
    for (int i = 0; kParityLetters[i]; ++i)
        if (kParityLetters[i] == letter) return i;
    return -1;
}

inline constexpr std::uint8_t kDataBitsFewest = 7, kDataBitsMost = 8;
constexpr bool data_bits_fit(unsigned n) { return n >= kDataBitsFewest && n <= kDataBitsMost; }
inline constexpr std::uint8_t kStopBitsFewest = 1, kStopBitsMost = 2;
constexpr bool stop_bits_fit(unsigned n) { return n >= kStopBitsFewest && n <= kStopBitsMost; }

// The transceiver types, as the dialog lists them and --transceiver takes
// their numbers. How each one switches the line is the port layer's table
// (transceiver.h), which has exactly as many rows.
inline constexpr const char* kTransceiverTexts[] = {
    N_("обычный, управляет переключением прием-передача сам"),
    N_("переключение на передачу - высоким DTR"),
    N_("переключение на передачу - низким DTR"),
    N_("переключение на передачу - высоким RTS"),
    N_("переключение на передачу - низким RTS"),
    N_("\"аппаратное управление потоком\" для подключения модема"),
    N_("переключение на передачу - высоким DTR, без эха"),
    N_("переключение на передачу - низким DTR, без эха"),
    N_("режим RS-485 ядра: драйвер порта сам поднимает RTS на передачу"),
};
inline constexpr int kTransceiverChoices = int(std::size(kTransceiverTexts));
constexpr bool transceiver_is_known(int type) { return type >= 0 && type < kTransceiverChoices; }

// What in the settings no port can be set to ("скорость 5 не задаётся порту
// (одна из ...); стоп-битов 3: 1 или 2"), in the reader's language; empty
// when the settings can be applied. A speed of 0 (not set) is no fault here.
std::string impossible_setting(const PortSettings& s);
