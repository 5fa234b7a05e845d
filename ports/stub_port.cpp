// The dummy port "STUB": it opens and closes, takes every setting, and moves
// no bytes.
#include "transport.h"

#include <cstring>

namespace {
bool claims_stub(const char* name) { return std::strcmp(name, "STUB") == 0; }
void stub_wait(PortSlot&, int ms) { sleep_ms(ms); }
}  // namespace

const Transport kStubTransport = {
    .kind = Stub,
    .claims = claims_stub,
    .listed = false,
    .moves_bytes = false,
    .zero_number_on_failure = false,
    .open = nullptr,
    .opened = nullptr,
    .close = nullptr,
    .release_for_exit = nullptr,
    .advance = nullptr,
    .pump = nullptr,
    .healthy = nullptr,
    .read = nullptr,
    .wait = stub_wait,
    .gather_late = nullptr,
    .drop_queued = nullptr,
    .write = nullptr,
    .write_at = nullptr,
    .tx_empty = nullptr,
    .link_up = nullptr,
    .set_params = nullptr,
    .set_transceiver = nullptr,
    .set_lines = nullptr,
};
