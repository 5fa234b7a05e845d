#include "language.h"

#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr char kDomain[] = "clock-setup";

std::string catalog_folder() {
    // A program of the build folder reads the build's catalog, so the tests
    // and the demonstration speak the locale's language without being told.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const std::string build = CLOCK_BUILD_DIR "/";
        if (std::strncmp(self, build.c_str(), build.size()) == 0) return CLOCK_BUILD_DIR "/locale";
    }
    return CLOCK_LOCALE_DIR;
}
}  // namespace

void language_init() {
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_NUMERIC, "C");
    static const std::string folder = catalog_folder();
    bindtextdomain(kDomain, folder.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    textdomain(kDomain);
}

const char* language_code() {
    // TRANSLATORS: the code of the language this catalog translates into.
    return _("ru");
}

std::string system_error_number_text(int error) {
    if (const char* name = strerrorname_np(error)) return format_text(_("системная ошибка %d (%s)"), error, name);
    return format_text(_("системная ошибка %d"), error);
}

std::string format_text(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}
