// What to do about a serial device the user may not open: which group it
// belongs to and whether joining it helps, from the device's own rights.
#include "port.h"
#include "language.h"

#include "serial_port.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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
