// Help text laid out for a terminal 80 columns wide, in any language: the
// translations are longer or shorter than the source, so words are laid
// anew rather than kept where the source broke its lines.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t kHelpWidth = 80;

// Characters (not bytes) of UTF-8 text.
std::size_t text_columns(const std::string& text);

// Words of `text` in lines of at most `width` characters, the first after
// `first` (already laid), the others after `indent` spaces; a word longer
// than a line stands alone.
std::string lay_words(const std::string& first, const std::string& text, std::size_t indent, std::size_t width);

// A block of entries ("  --option ARG   text", continued at the text's
// column) and paragraphs at the margin, each laid anew within `width`.
std::string fit_to_width(const std::string& text, std::size_t width = kHelpWidth);
