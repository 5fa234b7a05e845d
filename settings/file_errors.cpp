/*
 * Turns an errno into a message for the user: a short table is searched first, and a number it
 * lacks goes to system_error_number_text.
 */
#include "file_errors.h"

#include "language.h"

#include <cerrno>
#include <cstring>

namespace {
struct FileErrorText {
    int error;
    const char* text;
};

// The table is a compile-time constant, so it keeps the source texts; the translation happens at
// lookup, when file_error_text applies _ to the entry it found.
constexpr FileErrorText kFileErrorTexts[] = {
    {ENOENT, N_("такого файла или папки нет")},
    {EACCES, N_("нет прав на доступ")},
    {EPERM, N_("действие не разрешено")},
    {EROFS, N_("файловая система только для чтения")},
    {ENOSPC, N_("на диске нет места")},
    {EDQUOT, N_("превышена дисковая квота")},
    {EISDIR, N_("это папка, а не файл")},
    {ENOTDIR, N_("часть пути не папка")},
    {ELOOP, N_("символическая ссылка, по которой не переходят")},
    {ENAMETOOLONG, N_("слишком длинное имя")},
    {EEXIST, N_("файл уже есть")},
    {EIO, N_("ошибка ввода-вывода")},
    {EFBIG, N_("файл слишком велик")},
};
}  // namespace

std::string file_error_text(int error) {
    for (const FileErrorText& e : kFileErrorTexts)
        if (e.error == error) return _(e.text);
    return system_error_number_text(error);
}
