// The operator's texts for the results of port_open and port_set_params.
#include "port.h"
#include "language.h"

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
    {BadPortNumber, N_("Недопустимый номер порта")},
    {PortNotOpen, N_("Порт не открыт")},
    {BadParameters, N_("Ошибка в параметрах")},
    {BadParameterValues, N_("Недопустимые значения параметров")},
    {PortBusy, N_("Порт занят")},
    {NotInitialised, N_("Система не инициализирована")},
    {PortAccessDenied,
     N_("Нет прав на доступ к порту: добавьте пользователя в группу dialout и войдите в систему заново")},
};

// What the system's errors mean for a port, in the operator's language. The
// system's own texts follow the C library's locale, which need not be ours.
constexpr ErrorText kSystemErrorTexts[] = {
    {ENOENT, N_("такого устройства нет")},
    {ENOTTY, N_("это не последовательный порт")},
    {ENXIO, N_("устройство не отвечает: отключено?")},
    {ENODEV, N_("устройство не отвечает: отключено?")},
    {EIO, N_("ошибка ввода-вывода устройства")},
    {EISDIR, N_("это папка, а не устройство")},
    {EROFS, N_("устройство только для чтения")},
    {EPERM, N_("действие не разрешено")},
    {ECONNREFUSED, N_("в соединении отказано: по этому адресу и порту никто не слушает")},
    {ETIMEDOUT, N_("соединение не установлено: нет ответа")},
    {EHOSTUNREACH, N_("узел недоступен")},
    {ENETUNREACH, N_("сеть недоступна")},
    {ECONNRESET, N_("соединение сброшено другой стороной")},
    {EADDRINUSE, N_("адрес уже занят другой программой")},
};
}  // namespace

std::string port_system_error_text(int error) {
    for (const ErrorText& e : kSystemErrorTexts)
        if (e.code == error) return _(e.text);
    return system_error_number_text(error);
}

std::string port_link_failure_text(int failure) {
    if (failure == 0) return {};
    if (failure > 0) return port_system_error_text(failure);
    if (failure == EAI_NONAME || failure == EAI_NODATA) return _("узел с таким именем не найден");
    if (failure == EAI_AGAIN) return _("имя узла не удалось узнать: нет ответа от службы имён");
    // The resolver's own texts follow the C library's locale: its symbol
    // instead, the same in every language.
    static constexpr struct {
        int code;
        const char* name;
    } kLookUpFailures[] = {{EAI_FAIL, "EAI_FAIL"},         {EAI_MEMORY, "EAI_MEMORY"},
                           {EAI_SERVICE, "EAI_SERVICE"},   {EAI_FAMILY, "EAI_FAMILY"},
                           {EAI_SOCKTYPE, "EAI_SOCKTYPE"}, {EAI_BADFLAGS, "EAI_BADFLAGS"},
                           {EAI_SYSTEM, "EAI_SYSTEM"}};
    for (const auto& f : kLookUpFailures)
        if (f.code == failure) return format_text(_("имя узла не удалось узнать (%s)"), f.name);
    return format_text(_("имя узла не удалось узнать (код %d)"), failure);
}

const char* port_error_text(PortError code) {
    for (const ErrorText& e : kErrorTexts)
        if (e.code == code) return _(e.text);
    thread_local std::string text;
    if (code > 0) {
        text = format_text(_("Ошибка открытия порта: %s"), port_system_error_text(code).c_str());
    } else {
        text = format_text(_("Ошибка открытия порта (код %d)"), int(code));
    }
    return text.c_str();
}
