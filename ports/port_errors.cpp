// The operator's texts for the results of port_open and port_set_params.
#include "port.h"

#include <netdb.h>

#include <cerrno>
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

// What the system's errors mean for a port, in the operator's language. The
// system's own texts follow the C library's locale, which need not be ours.
constexpr ErrorText kSystemErrorTexts[] = {
    {ENOENT, "такого устройства нет"},
    {ENOTTY, "это не последовательный порт"},
    {ENXIO, "устройство не отвечает: отключено?"},
    {ENODEV, "устройство не отвечает: отключено?"},
    {EIO, "ошибка ввода-вывода устройства"},
    {EISDIR, "это папка, а не устройство"},
    {EROFS, "устройство только для чтения"},
    {ECONNREFUSED, "в соединении отказано: по этому адресу и порту никто не слушает"},
    {ETIMEDOUT, "соединение не установлено: нет ответа"},
    {EHOSTUNREACH, "узел недоступен"},
    {ENETUNREACH, "сеть недоступна"},
    {ECONNRESET, "соединение сброшено другой стороной"},
    {EADDRINUSE, "адрес уже занят другой программой"},
};
}  // namespace

std::string port_system_error_text(int error) {
    for (const ErrorText& e : kSystemErrorTexts)
        if (e.code == error) return e.text;
    const char* name = strerrorname_np(error);
    return "системная ошибка " + std::to_string(error) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string port_link_failure_text(int failure) {
    if (failure == 0) return {};
    if (failure > 0) return port_system_error_text(failure);
    if (failure == EAI_NONAME || failure == EAI_NODATA) return "узел с таким именем не найден";
    if (failure == EAI_AGAIN) return "имя узла не удалось узнать: нет ответа от службы имён";
    return std::string("имя узла не удалось узнать (") + gai_strerror(failure) + ")";
}

const char* port_error_text(PortError code) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return e.text;
    thread_local std::string text;
    if (code > 0) {
        text = "Ошибка открытия порта: " + port_system_error_text(code);
    } else {
        text = "Ошибка открытия порта (код " + std::to_string(code) + ")";
    }
    return text.c_str();
}
