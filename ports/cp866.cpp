#include "cp866.h"

#include <iconv.h>

#include <cerrno>

std::string to_cp866(std::string_view utf8) {
    std::string out;
    iconv_t cd = iconv_open("CP866", "UTF-8");
    if (cd == iconv_t(-1)) return std::string(utf8);
    out.resize(utf8.size());
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* dst = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &dst, &out_left) != size_t(-1)) break;
        if (errno == EILSEQ || errno == EINVAL) {
            // Skip one whole UTF-8 sequence and put a '?' for it.
            size_t n = 1;
            while (n < in_left && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) ++n;
            in += n;
            in_left -= n;
            if (out_left == 0) break;
            *dst++ = '?';
            --out_left;
        } else {
            break;  // E2BIG cannot happen: CP866 never needs more bytes than UTF-8
        }
    }
    out.resize(out.size() - out_left);
    iconv_close(cd);
    return out;
}
