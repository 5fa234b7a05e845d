// Where com.ini is kept. The window started from the menu keeps it in the
// user's own folder; clockctl run elsewhere finds it there too.
#pragma once

#include <sys/types.h>

#include <string>

// $XDG_DATA_HOME/clock-setup, or ~/.local/share/clock-setup (the home from
// HOME, else from the user database). Nothing is made.
std::string user_settings_folder();

// Makes the folder and any missing parents, each with `mode` (less the
// umask); 0 when it is there, else the errno of what failed.
int make_folders(const std::string& path, mode_t mode);

// The com.ini a program without a folder of its own uses: the working
// folder's when there is one (a file or anything else under that name),
// else the user folder's when that one is there, else the working folder's,
// to be made there.
std::string settings_file_in_use();

// "./com.ini, /home/tech/.local/share/clock-setup/com.ini": the places
// looked in, for a message.
std::string settings_places_text();

// A file kept beside the com.ini in use ("sync.state").
std::string settings_companion(const std::string& name);

// The com.ini in use (port_settings_file) as a whole path, for messages.
std::string settings_file_path();
