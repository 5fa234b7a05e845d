// A profile file on disk: read whole and checked, or written at once.
#pragma once

#include "controller_profile.h"

#include <string>

// Reads and parses the file: a regular file of at most 64 KiB. On a refusal,
// `error` says why ("No such file or directory", "line 4: ...").
bool read_profile_file(const std::string& path, ControllerProfile& out, std::string& error);

// Replaces the file at once with the profile under the header; 0 or errno.
int write_profile_file(const std::string& path, const ControllerProfile& p, const std::vector<std::string>& header);
