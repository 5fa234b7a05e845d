// Any bytes on the simulated controller's line: no crash, and once the line
// has been quiet (the unfinished frame dropped) the next valid request is
// answered.
#include "controller.h"
#include "frame.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Controller controller(17);
    FrameParser parser;
    const std::int64_t now = 1700000000000;
    parser.push(data, size);
    while (auto frame = parser.next(false)) controller.handle(*frame, now);
    while (auto frame = parser.next(true)) controller.handle(*frame, now);
    parser.drop_partial();
    // The identity request to the default address reaches any controller.
    Bytes request = {0x60, 0xF0, 0x21, 0};
    request[3] = frame_checksum(request.data(), 3);
    parser.push(request.data(), request.size());
    auto frame = parser.next(false);
    if (!frame || *frame != request) std::abort();
    if (controller.handle(*frame, now).reply.size() != 4) std::abort();
    return 0;
}
