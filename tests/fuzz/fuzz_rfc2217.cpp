// Any bytes from a serial server through the Telnet reader: no crash, the
// data never longer than what came, and answers only of three bytes each.
#include "rfc2217.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    rfc2217::Reader reader;
    rfc2217::Bytes out, answers;
    // Split where the first byte says, to reach the states between feeds.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    reader.feed(data, int(cut), out, answers);
    reader.feed(data + cut, int(size - cut), out, answers);
    if (out.size() > size || answers.size() % 3 != 0) std::abort();
    for (std::size_t i = 0; i < answers.size(); i += 3)
        if (answers[i] != rfc2217::kIac) std::abort();
    return 0;
}
