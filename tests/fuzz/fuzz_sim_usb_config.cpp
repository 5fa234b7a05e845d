// CLOCK_SIM_USB as any text: parsed or refused with a reason, never a crash.
#include "sim_config.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string error;
    const auto devices = sim_usb_parse(std::string(reinterpret_cast<const char*>(data), size), error);
    if (!error.empty()) return 0;  // refused: nothing is simulated
    for (const auto& d : devices)
        if (d.channels < 0 || d.channels > 2 || d.tx_buffer < 1 || d.tx_buffer > 4096) std::abort();
    return 0;
}
