// The operator's texts for the results of port_open and port_set_params.
#include "port.h"
#include "language.h"

#include "serial_port.h"

#include <grp.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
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
    {PortFailure::SocketFailed, N_("Сокет порта не подготовлен")},
    {PortFailure::System, N_("Ошибка открытия порта")},
};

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
    return format_text(_("имя узла не удалось узнать: %s"), gai_strerror(failure));
}

std::string port_error_text(PortError error) {
    std::string text;
    for (const FailureText& f : kFailureTexts)
        if (f.failure == error.failure) text = _(f.text);
    if (text.empty()) text = _("Ошибка открытия порта");
    if (error.system) text += ": " + port_system_error_text(error.system);
    return text;
}

std::string port_access_denied_text(const char* port_name) {
    const std::string generic = _("Нет прав на доступ к порту");
    struct stat st {};
    if (!port_name || port_name[0] == 0 || ::stat(serial_device_path(port_name).c_str(), &st) != 0 ||
        !S_ISCHR(st.st_mode))
        return _("Нет прав на доступ к порту: добавьте пользователя в группу dialout и войдите в систему заново");
    const group* g = ::getgrgid(st.st_gid);
    const std::string group_name = g ? g->gr_name : std::to_string(st.st_gid);
    const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // Only root may use it: no group helps until a udev rule gives it one.
    if (!group_may || st.st_gid == 0)
        return generic + format_text(_(": устройство %s доступно только root (права %03o, группа %s); правило udev "
                                       "может отдать его группе dialout"),
                                     serial_device_path(port_name).c_str(), unsigned(st.st_mode & 0777),
                                     group_name.c_str());
    bool member = ::getegid() == st.st_gid;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        for (gid_t id : groups) member = member || id == st.st_gid;
    if (!member) {
        if (group_name == "dialout")
            return _("Нет прав на доступ к порту: добавьте пользователя в группу dialout и войдите в систему заново");
        return generic + format_text(_(": устройство принадлежит группе %s; добавьте пользователя в неё и войдите в "
                                       "систему заново"),
                                     group_name.c_str());
    }
    return generic + format_text(_(": права устройства %s (%03o) не дают группе %s чтения и записи"),
                                 serial_device_path(port_name).c_str(), unsigned(st.st_mode & 0777),
                                 group_name.c_str());
}
