#include "clock_state.h"

#include "port_settings.h"

#include <QString>

#include <cstring>

bool port_name_is_unlisted_kind(const char* name) {
    return std::strcmp(name, "STUB") == 0 || std::strncmp(name, "TCPS_", 5) == 0 ||
           std::strncmp(name, "TCPC_", 5) == 0 || name[0] == '/';
}

QString port_open_error_text(int code) { return QString::fromUtf8(port_error_text(code)); }
