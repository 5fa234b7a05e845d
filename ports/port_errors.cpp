// The operator's texts for the results of port_open and port_set_params.
#include "port.h"
#include "language.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// One row for each failure. The texts are only marked with N_ here and are translated by _ when
// looked up, so the table can be constant and still follow the language in force at the call.
struct FailureText {
    PortFailure failure;
    const char* text;
};

// The layer's own failures; the system's error, where one caused it, is
// named after the text.
constexpr FailureText kFailureTexts[] = {
    {PortFailure::NoFreeSlot, N_("Недопустимый номер порта")},
    {PortFailure::NotThere, N_("Порт не открыт")},
    {PortFailure::BadName, N_("Ошибка в параметрах")},
    {PortFailure::SettingsRefused, N_("Недопустимые значения параметров")},
    {PortFailure::Busy, N_("Порт занят")},
    {PortFailure::NotStarted, N_("Система не инициализирована")},
    {PortFailure::AccessDenied,
     N_("Нет прав на доступ к порту: добавьте пользователя в группу dialout и войдите в систему заново")},
    {PortFailure::UsbOpenRefused,
     N_("Преобразователь USB не открылся: нет прав на устройство или его держит другая программа")},
    {PortFailure::UsbNoAnswer, N_("Преобразователь USB не ответил на запрос о себе: переподключите его")},
    {PortFailure::UsbNoSuchChannel, N_("У преобразователя USB нет такого канала: проверьте номер канала в имени порта")},
    {PortFailure::Rs485Refused,
     N_("Драйвер порта не поддерживает режим RS-485 ядра (тип приёмопередатчика 8): возьмите тип 0, если "
        "преобразователь переключает сам, или 1-4, 6, 7 для переключения линией DTR или RTS")},
    {PortFailure::SocketFailed, N_("Сокет порта не подготовлен")},
    {PortFailure::System, N_("Ошибка открытия порта")},
};

// Keyed by errno value. ENXIO and ENODEV share a text on purpose: for the operator both mean a
// device that no longer answers.
struct ErrorText {
    int code;
    const char* text;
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
    {EPROTONOSUPPORT, N_("сервер не принял управление портом по RFC 2217 (Com Port Control): настройте в нём telnet(rfc2217) или возьмите порт TCPC_")},
};
}  // namespace

// A number without a row goes to system_error_number_text, so an unusual error still yields a
// message. Add a row above only where the operator can be told more.
std::string port_system_error_text(int error) {
    for (const ErrorText& e : kSystemErrorTexts)
        if (e.code == error) return _(e.text);
    return system_error_number_text(error);
}

// The sign of the code tells its source: 0 is no failure and gives "", a positive value is an
// errno, and a negative one is an EAI_ code of the name lookup, which glibc defines below zero.
// The order of the tests rests on this.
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
    // Reached only by lookup codes other than the three with a sentence of their own. One that is
    // not in the table either falls through to the resolver's text, in whatever language that
    // comes.
    for (const auto& f : kLookUpFailures)
        if (f.code == failure) return format_text(_("имя узла не удалось узнать (%s)"), f.name);
    return format_text(_("имя узла не удалось узнать: %s"), gai_strerror(failure));
}

// Joins the layer's own text and, when a system error came with it, that error's meaning.
// PortFailure::System with ENOENT gives "Ошибка открытия порта: такого устройства нет"; Busy with
// system 0 gives "Порт занят" alone.
std::string port_error_text(PortError error) {
    std::string text;
    for (const FailureText& f : kFailureTexts)
        if (f.failure == error.failure) text = _(f.text);
    // A PortFailure value without a row in kFailureTexts ends here, so a newly added one shows
    // this general text until it gets its row.
    if (text.empty()) text = _("Ошибка открытия порта");
    if (error.system) text += ": " + port_system_error_text(error.system);
    return text;
}
