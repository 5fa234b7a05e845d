// The language of every text a person reads. The texts in the source are
// Russian and are the catalog's keys; the locale (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, as gettext reads them) chooses a translation, and
// without one (C, POSIX, a language with no catalog) the Russian text shows.
#pragma once

#include <libintl.h>

#include <string>

// A text translated for the reader: "Ошибка.." -> "Error.." under en_*.
#define _(text) gettext(text)
// A text marked for the catalog where it is written, translated where it is
// shown (tables of texts, constants).
#define N_(text) text

// printf into a string: for translated formats, whose words may come in
// another order around the values than the source's.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A system error without a text of our own: its number and symbol
// ("системная ошибка 71 (EPROTO)"), the same in every language's C library.
std::string system_error_number_text(int error);

// Chooses the language from the environment and finds the catalog: the
// build's own when the program runs from the build folder, the installed one
// otherwise. Only the language of messages and the character type follow the
// locale: numbers are written with a point whatever it says, as the files and
// the JSON need. Call once, first thing in main().
void language_init();

// The language the texts come in: "ru" for the source texts, else the
// catalog's ("en").
const char* language_code();

