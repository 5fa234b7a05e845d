// The fuzzer's stand-in for the port layer under the device classes.
#pragma once

#include <cstddef>
#include <cstdint>

struct FakeReply {
    bool complete = false;     // the last read got all it asked for
    int asked = 0;             // how many bytes it asked for
    std::uint8_t bytes[8] = {};  // the first of them
};
extern FakeReply fake_reply;

// The bytes that the next reads deliver.
void fake_port_feed(const std::uint8_t* data, size_t size);
