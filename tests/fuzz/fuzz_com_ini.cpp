// com.ini as any bytes: the reader never fails, and what it makes of entry 0
// the writer saves so that the reader gives it back unchanged.
#include "port_settings.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/clockfuzz.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::FILE* f = std::fopen("com.ini", "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (port_settings_read() != 1) std::abort();
    for (const PortSettings& s : port_settings_table)
        if (std::strlen(s.name) >= sizeof s.name) std::abort();
    const PortSettings entry = port_settings_table[0];
    if (!entry.name[0]) return 0;  // nothing the program would save
    if (port_settings_write() != 0) std::abort();
    if (port_settings_read() != 1) std::abort();
    if (std::memcmp(&port_settings_table[0], &entry, sizeof entry) != 0) std::abort();
    return 0;
}
