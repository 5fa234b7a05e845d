/*
 * Binds libusb-0.1 at run time, so the program also starts where the library is not installed. One
 * guarded load fills a table of function pointers, and the wrappers look their function up there
 * by index, returning a null pointer or a negative code when it was not found. The load must come
 * before any wrapper can reach the library. String reading is built on these wrappers, with a raw
 * descriptor request as its second way.
 */
#include "usb_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>

const char* const kUsbEntryNames[36] = {
    "usb_open",          "usb_close",
    "usb_get_string",    "usb_get_string_simple",
    "usb_get_descriptor_by_endpoint", "usb_get_descriptor",
    "usb_bulk_write",    "usb_bulk_read",
    "usb_interrupt_write", "usb_interrupt_read",
    "usb_control_msg",   "usb_set_configuration",
    "usb_claim_interface", "usb_release_interface",
    "usb_set_altinterface", "usb_resetep",
    "usb_clear_halt",    "usb_reset",
    "usb_reset_ex",      "usb_strerror",
    "usb_init",          "usb_set_debug",
    "usb_find_busses",   "usb_find_devices",
    "usb_device",        "usb_get_busses",
    "usb_install_service_np", "usb_uninstall_service_np",
    "usb_install_driver_np", "usb_get_version",
    "usb_isochronous_setup_async", "usb_bulk_setup_async",
    "usb_interrupt_setup_async", "usb_submit_async",
    "usb_reap_async",    "usb_free_async",
};

namespace {
// Positions in kUsbEntryNames: reordering that table without changing these values would call a
// function through the wrong signature.
enum Entry {
    Open = 0, Close = 1, GetStringSimple = 3, ControlMsg = 10, ResetEx = 18, Init = 20, FindBusses = 22,
    FindDevices = 23, GetBusses = 25,
};
// Negative, so a caller that tests for a result below 0 takes an absent function as a failed call.
constexpr int kMissing = -2;

void* entries[36] = {};
std::atomic<bool> loaded{false};
bool present = false;
std::once_flag load_once;

template <class Fn>
Fn entry(Entry e) {
    return reinterpret_cast<Fn>(entries[e]);
}
}  // namespace

int usb_library_load() {
    std::call_once(load_once, [] {
        // The libusb-0.1 compatibility library, found on the usual search
        // path (LD_LIBRARY_PATH first, so a simulated converter can stand in).
        void* lib = dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_LOCAL);
        present = lib != nullptr;
        if (lib)
            for (int i = 0; i < 36; ++i) entries[i] = dlsym(lib, kUsbEntryNames[i]);
        // libusb-0.1 wants its init call before the bus and device scans. Without the library all
        // three steps do nothing.
        if (auto init = entry<void (*)()>(Init)) init();
        usb_find_busses_g();
        usb_find_devices_g();
        // Stored last with release: a thread that sees true through the acquire load also sees the
        // filled table and the presence flag.
        loaded.store(true, std::memory_order_release);
    });
    // Returns 1 even when the library was not found; usb_library_present() tells the difference.
    return 1;
}

bool usb_library_loaded() { return loaded.load(std::memory_order_acquire); }
bool usb_library_present() { return present; }
void* usb_entry(int i) { return i >= 0 && i < 36 ? entries[i] : nullptr; }

usb0::Handle* usb_open_g(usb0::Device* dev) {
    auto f = entry<usb0::Handle* (*)(usb0::Device*)>(Open);
    return f ? f(dev) : nullptr;
}

int usb_close_g(usb0::Handle* h) {
    auto f = entry<int (*)(usb0::Handle*)>(Close);
    return f ? f(h) : kMissing;
}

int usb_get_string_simple_g(usb0::Handle* h, int index, char* buf, std::size_t size) {
    auto f = entry<int (*)(usb0::Handle*, int, char*, std::size_t)>(GetStringSimple);
    return f ? f(h, index, buf, size) : kMissing;
}

int usb_control_msg_g(usb0::Handle* h, int type, int request, int value, int index, char* bytes, int size,
                      int timeout) {
    auto f = entry<int (*)(usb0::Handle*, int, int, int, int, char*, int, int)>(ControlMsg);
    return f ? f(h, type, request, value, index, bytes, size, timeout) : kMissing;
}

int usb_reset_ex_g(usb0::Handle* h, unsigned int reset_type) {
    auto f = entry<int (*)(usb0::Handle*, unsigned int)>(ResetEx);
    return f ? f(h, reset_type) : kMissing;
}

int usb_find_busses_g() {
    auto f = entry<int (*)()>(FindBusses);
    return f ? f() : kMissing;
}

int usb_find_devices_g() {
    auto f = entry<int (*)()>(FindDevices);
    return f ? f() : kMissing;
}

usb0::Bus* usb_get_busses_g() {
    auto f = entry<usb0::Bus* (*)()>(GetBusses);
    return f ? f() : nullptr;
}

int usb_read_string(usb0::Handle* h, int index, char* buf, int size) {
    if (size <= 0) return 0;
    int r = usb_get_string_simple_g(h, index, buf, std::size_t(size));
    // An absent function gives a negative code too, so it also leads to the direct request below.
    if (r >= 0) return r;
    // Read the string descriptor directly: GET_DESCRIPTOR, type 3, US English.
    unsigned char reply[256] = {};
    // The descriptor type sits in the high byte and the index in the low one: index 2 asks for
    // 0x0302.
    r = usb_control_msg_g(h, 0x80, 6, 0x0300 + index, 0x0409, reinterpret_cast<char*>(reply), sizeof reply, 5000);
    if (r < 0) return r;
    return usb_string_from_descriptor(reply, r, buf, size);
}

int usb_string_from_descriptor(const unsigned char* reply, int received, char* buf, int size) {
    if (size <= 0) return 0;
    if (received < 2 || reply[1] != 3) {
        buf[0] = 0;
        return 0;
    }
    // Trusts neither length alone: the descriptor's own length byte may exceed what arrived. With
    // 8 in both, n / 2 is 4 and units 1 to 3 give three characters; unit 0 is the two-byte header.
    const int n = std::min<int>(reply[0], received);
    int stored = 0;
    for (int unit = 1; unit < n / 2 && stored < size - 1; ++unit) {
        const unsigned char lo = reply[2 * unit], hi = reply[2 * unit + 1];
        // Only code units below 256 fit one char; each other unit becomes a question mark, so the
        // length still counts units.
        buf[stored++] = hi == 0 ? char(lo) : '?';
    }
    buf[stored] = 0;
    return stored;
}
