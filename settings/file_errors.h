// What the system's errors mean for a file the user named or the programs
// keep, in the reader's language (the C library's own texts follow its
// locale, which need not be ours).
#pragma once

#include <string>

std::string file_error_text(int error);
