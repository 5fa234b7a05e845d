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
    .wait = stub_wait,
};
