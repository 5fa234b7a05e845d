#include "load_ahead.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

std::thread load_font_configuration_ahead() {
    try {
        return std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        return {};  // no thread to spare: Qt reads it when it needs it
    }
}
