/*
 * Rewraps help text to a column limit while leaving alone whatever already fits. fit_to_width
 * splits the text into blocks, finds the column where an entry's description starts, and passes
 * the words to lay_words, which fills the lines. Widths are counted in characters and string cuts
 * are made in bytes, so byte_of_column converts between the two for UTF-8 text.
 */
#include "help_layout.h"

#include <sstream>
#include <vector>

std::size_t text_columns(const std::string& text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "адрес" counts as 5
    // although it takes 10 bytes. Each code point counts as one column.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string lay_words(const std::string& first, const std::string& text, std::size_t indent, std::size_t width) {
    // `line` mirrors only the last line of `out`, to measure it. With width 10, indent 2 and an
    // empty `first`, "abcd efgh ij" becomes "  abcd" and "  efgh ij", since 6+1+4 exceeds 10 and
    // 6+1+2 does not.
    std::string out = first, line = first;
    std::istringstream words(text);
    std::string word;
    // A `first` that ends exactly at the indent counts as having no word, so the text follows it
    // without another space.
    bool line_has_word = text_columns(first) > indent;
    while (words >> word) {
        const std::size_t used = text_columns(line);
        if (line_has_word && used + 1 + text_columns(word) > width) {
            out += "\n";
            line = std::string(indent, ' ');
            out += line;
            // Cleared so that the next word is placed even if it is wider than the line; otherwise
            // it would keep breaking onto empty lines.
            line_has_word = false;
        } else if (line_has_word) {
            out += " ";
            line += " ";
        } else if (text_columns(line) < indent) {
            out += std::string(indent - text_columns(line), ' ');
            line += std::string(indent - text_columns(line), ' ');
        }
        out += word;
        line += word;
        line_has_word = true;
    }
    return out;
}

namespace {
std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '); }

// The byte at which column `column` of UTF-8 text begins.
std::size_t byte_of_column(const std::string& line, std::size_t column) {
    std::size_t seen = 0;
    for (std::size_t b = 0; b < line.size(); ++b) {
        if ((static_cast<unsigned char>(line[b]) & 0xC0) == 0x80) continue;
        if (seen++ == column) return b;
    }
    // A column past the end yields the size, which callers must check before indexing.
    return line.size();
}

// Where an entry's text begins: after the first run of two spaces past its
// name, or nowhere (npos).
std::size_t text_column(const std::string& line) {
    // The search starts after the indent, whose own spaces would otherwise match. For "  --json
    // text" the gap is at 8 and the result is 11.
    const std::size_t lead = indent_of(line);
    const std::size_t gap = line.find("  ", lead);
    if (gap == std::string::npos) return std::string::npos;
    const std::size_t text = line.find_first_not_of(' ', gap);
    return text == std::string::npos ? std::string::npos : text_columns(line.substr(0, text));
}
}  // namespace

std::string fit_to_width(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto blank = [](const std::string& l) { return l.find_first_not_of(' ') == std::string::npos; };
    std::string out;
    for (std::size_t i = 0; i < lines.size();) {
        const std::string& line = lines[i];
        if (blank(line)) {
            out += "\n";
            ++i;
            continue;
        }
        // A block: a paragraph at the margin, or an entry with the lines
        // that continue it deeper.
        const std::size_t lead = indent_of(line);
        // A paragraph takes in following lines at the margin, an entry only lines indented deeper
        // than itself, so the next entry at the same depth starts a new block.
        std::size_t end = i + 1;
        while (end < lines.size() && !blank(lines[end]) &&
               (lead == 0 ? indent_of(lines[end]) == 0 : indent_of(lines[end]) > lead))
            ++end;
        bool fits = true;
        for (std::size_t k = i; k < end; ++k) fits = fits && text_columns(lines[k]) <= width;
        if (fits) {
            // As its author laid it.
            for (std::size_t k = i; k < end; ++k) out += lines[k] + "\n";
            i = end;
            continue;
        }
        std::string rest;
        for (std::size_t k = i + 1; k < end; ++k) rest.append(" ").append(lines[k], indent_of(lines[k]));
        if (lead == 0) {
            out += lay_words("", line + rest, 0, width) + "\n";
        } else {
            // The author's first continuation line sets the text column; an entry of one line is
            // measured itself, and 4 past its indent is the fallback.
            std::size_t hang = end > i + 1 ? indent_of(lines[i + 1]) : text_column(line);
            if (hang == std::string::npos || hang <= lead) hang = lead + 4;
            const std::size_t cut = byte_of_column(line, hang);
            // The entry is cut here only if a word starts exactly at that column. A name that runs
            // past it would be split, so it takes the other branch.
            const bool text_at_hang = cut < line.size() && line[cut] != ' ' && line[cut - 1] == ' ';
            if (text_at_hang) {
                out += lay_words(line.substr(0, cut), line.substr(cut) + rest, hang, width) + "\n";
            } else {
                // The entry's name and arguments alone, its text below.
                const std::size_t first_word_end = line.find(' ', lead);
                out += (text_columns(line) <= width || first_word_end == std::string::npos
                            ? line
                            : lay_words(line.substr(0, first_word_end), line.substr(first_word_end), lead + 4, width)) +
                       "\n";
                if (!rest.empty()) out += lay_words("", rest, hang, width) + "\n";
            }
        }
        i = end;
    }
    return out;
}
