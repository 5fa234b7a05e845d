#!/bin/bash
# A man page lists the same long options as its program's --help: those of
# its sections before EXIT STATUS (what follows may show other commands).
# usage: options_match.sh PAGE PROGRAM
set -eu
page=$1 program=$2
long_options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
from_help=$(QT_QPA_PLATFORM=offscreen "$program" --help | long_options)
from_page=$(sed '/^\.SH EXIT STATUS/,$d; s/\\-/-/g' "$page" | long_options)
if [ "$from_help" != "$from_page" ]; then
    echo "options of $(basename "$program") --help and $(basename "$page") differ (< help, > page):"
    diff <(echo "$from_help") <(echo "$from_page") || true
    exit 1
fi
# The page renders without a complaint.
if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
fi
echo "ok: $(echo "$from_help" | wc -l) options"
