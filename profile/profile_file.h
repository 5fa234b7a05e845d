// A profile file on disk: read whole and checked, or written at once.
#pragma once

#include "controller_profile.h"

#include <string>

// Reads and parses the file: a regular file of at most 64 KiB. On a refusal,
// `error` says why in the reader's language ("такого файла или папки нет",
// "строка 4: ...").
bool read_profile_file(const std::string& path, ControllerProfile& out, std::string& error);

// The header comment of a saved profile, in the reader's language: who wrote
// it, from which port and address (and the identity when it was read), and
// when the controller was read.
std::vector<std::string> profile_header(const char* written_by, const std::string& port, int address,
                                        const std::string& identity, const std::string& read_at);

// Replaces the file at once with the profile under the header; 0 or errno.
int write_profile_file(const std::string& path, const ControllerProfile& p, const std::vector<std::string>& header);

// Writes the text as a new file: EEXIST when the name is taken, which is
// then left as it was; 0 or errno.
int create_profile_file(const std::string& path, const std::string& text);
