// A profile as any bytes: the reader either refuses it naming a line, or
// what it took is written and read back unchanged.
#include "controller_profile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ProfileParse p = parse_profile(text);
    if (!p.error.empty()) {
        if (p.line <= 0) std::abort();  // a refusal names its line
        if (p.profile.channels || p.profile.timezone || p.profile.sound) std::abort();  // nothing kept
        return 0;
    }
    const std::string written = format_profile(p.profile, {"fuzz"});
    const ProfileParse back = parse_profile(written);
    if (!back.error.empty()) std::abort();
    if (format_profile(back.profile, {"fuzz"}) != written) std::abort();
    if (!profile_differences(back.profile, p.profile).empty()) std::abort();
    return 0;
}
