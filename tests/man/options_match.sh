#!/bin/bash
# A man page lists the same long options as its program's --help: those of
# its sections before EXIT STATUS (КОД ЗАВЕРШЕНИЯ in a Russian page; what
# follows may show other commands).
# usage: options_match.sh PAGE PROGRAM
set -eu
page=$1 program=$2
long_options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
from_help=$(QT_QPA_PLATFORM=offscreen "$program" --help | long_options)
from_page=$(sed '/^\.SH "\?\(EXIT STATUS\|КОД ЗАВЕРШЕНИЯ\)/,$d; s/\\-/-/g' "$page" | long_options)
if [ "$from_help" != "$from_page" ]; then
    echo "options of $(basename "$program") --help and $(basename "$page") differ (< help, > page):"
    diff <(echo "$from_help") <(echo "$from_page") || true
    exit 1
fi
# A synopsis is the one line after .TP: a second line of it would spill
# into the description.
spilled=$(awk 'tag == 1 && /^\.(RB|RI|IR) +(\[|[A-Za-z0-9|.-]+ +\])/ { print FNR": "$0 }
               { tag = (prev == ".TP") ? 1 : 0; prev = $0 }' "$page")
[ -z "$spilled" ] || { echo "a synopsis goes on past its line in $(basename "$page"):"; echo "$spilled"; exit 1; }
# The page renders without a complaint, as man shows it in a UTF-8 locale on
# a terminal of 80 columns and on a narrow one.
if command -v man >/dev/null; then
    for width in 80 60; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null || true)
        [ -z "$warnings" ] || { echo "at $width columns: $warnings"; exit 1; }
    done
fi
echo "ok: $(echo "$from_help" | wc -l) options"
