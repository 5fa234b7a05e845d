// Replacing a file so that a reader sees the old one or the new one, never
// half of one.
#pragma once

#include <sys/types.h>

#include <string>

// Writes `content` beside `path` and renames it over; 0, or the errno of
// what failed (the old file is then kept and no temporary file is left).
// What is not a regular file is never replaced: "-" is standard output, a
// character device (/dev/null, /dev/stdout) or a FIFO with a reader is
// written into as it is, a FIFO without one is ENXIO, anything else EISDIR
// or EINVAL.
int replace_atomically(const std::string& path, const std::string& content, mode_t mode);

// "20261216T045000": this moment in local time, for a file's name (a
// backup, a file kept aside).
std::string file_stamp();

// The same for a file that must not exist yet: EEXIST when `path` is taken
// (by a file, a link or anything else), which is then left as it was.
int create_atomically(const std::string& path, const std::string& content, mode_t mode);
