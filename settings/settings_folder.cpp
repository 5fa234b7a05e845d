/*
 * Finds com.ini and names the files that go with it. A com.ini in the working folder wins over one
 * in the user's data folder, and the answer is only a path; make_folders alone changes the disk.
 * The last two functions start from the path that the port settings hold, so a file chosen with
 * port_settings_use_file must be set before they are called.
 */
#include "settings_folder.h"

#include "port_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {
constexpr const char kSettingsName[] = "com.ini";

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
    return {};
}

bool is_there(const std::string& path) {
    // lstat, so a link whose target is gone still counts as there.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

std::string user_settings_folder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/clock-setup";
    const std::string home = home_folder();
    return home.empty() ? std::string() : home + "/.local/share/clock-setup";
}

int make_folders(const std::string& path, mode_t mode) {
    if (path.empty()) return ENOENT;
    // Starts at 1 so that a leading slash makes no empty first part: "/a/b" makes "/a", then
    // "/a/b".
    for (size_t slash = 1;; ++slash) {
        slash = path.find('/', slash);
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    // mkdir gives EEXIST for a plain file too, so the last part must still prove to be a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string settings_file_in_use() {
    if (is_there(kSettingsName)) return kSettingsName;
    const std::string folder = user_settings_folder();
    if (!folder.empty() && is_there(folder + "/" + kSettingsName)) return folder + "/" + kSettingsName;
    return kSettingsName;
}

std::string settings_places_text() {
    std::string text = std::string("./") + kSettingsName;
    if (const std::string folder = user_settings_folder(); !folder.empty()) text += ", " + folder + "/" + kSettingsName;
    return text;
}

std::string settings_file_path() {
    const std::string& file = port_settings_file();
    if (file.empty() || file[0] == '/') return file;
    char here[4096];
    if (!::getcwd(here, sizeof here)) return file;
    return std::string(here) + "/" + file;
}

std::string settings_companion(const std::string& name) {
    const std::string& file = port_settings_file();
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? name : file.substr(0, slash + 1) + name;
}
