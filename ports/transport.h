// One row of operations per transport. The port table's functions find the
// row of a slot's kind and call it; each transport keeps its own state in its
// part of the slot. An operation a transport does not have is nullptr: the
// table's function then does its "nothing to do". Internal to the port layer.
#pragma once

#include "port_slot.h"

#include <cstdint>

struct Transport {
    PortKind kind = Serial;
    // Whether a port name is of this transport (the name decides).
    bool (*claims)(const char* name) = nullptr;
    // Whether the list of ports present can hold a port of this transport.
    bool listed = false;
    // False for the dummy port: it opens and closes, and moves no bytes.
    bool moves_bytes = false;
    // A failed open stores 0 through the caller's number (serial lines);
    // the other transports leave it as it was.
    bool zero_number_on_failure = false;

    PortError (*open)(PortSlot&, const char* name) = nullptr;
    // Once the slot is published as open (the USB service thread wakes).
    void (*opened)(PortSlot&) = nullptr;
    void (*close)(PortSlot&) = nullptr;

    // Moves the link on (accepts a client, advances a connect).
    void (*advance)(PortSlot&) = nullptr;
    // Moves what the transport holds now into the receive ring.
    int (*pump)(PortSlot&) = nullptr;
    // False when the port has just been found broken and restarted: no
    // input counts until it is read again.
    bool (*healthy)(PortSlot&) = nullptr;
    // Reads count bytes into dst within timeout_ms, once the receive ring
    // gave what it had: 1 when all came, 0 otherwise.
    int (*read)(PortSlot&, std::uint8_t* dst, int count, int timeout_ms) = nullptr;
    // Waits up to ms for input, or for the link to move on.
    void (*wait)(PortSlot&, int ms) = nullptr;
    // Purging: late input gathered into the ring before it is dropped, and
    // input still queued in the transport dropped after it.
    void (*gather_late)(PortSlot&) = nullptr;
    void (*drop_queued)(PortSlot&) = nullptr;

    // Writes a block, stamps when it went, and records it in the traffic log.
    void (*write)(PortSlot&, const std::uint8_t* src, int count) = nullptr;
    // A write at a moment; nullptr: wait for the moment, then write.
    int (*write_at)(PortSlot&, const std::uint8_t* src, int count, std::int64_t at_us) = nullptr;
    int (*tx_empty)(PortSlot&) = nullptr;
    int (*link_up)(PortSlot&) = nullptr;
    // Why the link could not be made, once every way to make it failed (an
    // errno; a failed name look-up as its EAI_ code, which is negative); 0 while
    // up, still trying, or for transports without a link.
    int (*link_failure)(PortSlot&) = nullptr;

    // Line settings; speed may be adjusted (a USB converter takes 0 as 4800).
    // nullptr: accepted and not remembered.
    PortError (*set_params)(PortSlot&, std::uint32_t& speed, std::uint8_t data_bits, char parity,
                            std::uint8_t stop_bits) = nullptr;
    PortError (*set_transceiver)(PortSlot&, std::uint8_t type) = nullptr;
    void (*set_lines)(PortSlot&, int mask, bool raise) = nullptr;
};

extern const Transport kSerialTransport;
extern const Transport kUsbTransport;
extern const Transport kStubTransport;
extern const Transport kTcpServerTransport;
extern const Transport kTcpClientTransport;
extern const Transport kRfc2217Transport;

// The transport a port name opens (serial when no other claims it).
const Transport& transport_for_name(const char* name);
// The row of a slot's kind, as it is now.
const Transport& transport_of(const PortSlot& slot);

// Shared helpers of the rows.
void sleep_ms(int ms);
// Reads through the receive ring that another party fills: waits in steps
// until count bytes are there or the time-out passes.
int read_through_ring(PortSlot& slot, std::uint8_t* dst, int count, int timeout_ms);
// Waits until the receive ring's fill changes, up to ms.
void wait_for_ring(PortSlot& slot, int ms);
// Records when a write of the caller's thread put its first byte on the way.
struct WriteStamp {
    PortSlot& slot;
    std::int64_t before;
    explicit WriteStamp(PortSlot& s);
    void done();
};
