// The operator's texts for the results of port_open and port_set_params.
#include "port.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
struct ErrorText {
    PortError code;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {BadPortNumber, "Недопустимый номер порта"},
    {PortNotOpen, "Порт не открыт"},
    {BadParameters, "Ошибка в параметрах"},
    {BadParameterValues, "Недопустимые значения параметров"},
    {PortBusy, "Порт занят"},
    {NotInitialised, "Система не инициализирована"},
    {PortAccessDenied,
     "Нет прав на доступ к порту: добавьте пользователя в группу dialout и войдите в систему заново"},
};
}  // namespace

const char* port_error_text(PortError code) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    thread_local std::string text;
    if (code > 0) {
        text = "Ошибка открытия порта (код " + std::to_string(code) + ": " + std::strerror(code) + ")";
    } else {
        text = "Ошибка открытия порта (код " + std::to_string(code) + ")";
    }
    return text.c_str();
}
