#!/bin/sh
# Every catalog is well formed and complete: each text marked in the sources
# has a translation, none is fuzzy or empty, and no translation lost its text.
# usage: catalog_check.sh SOURCE_DIR PO_FILE... -- XGETTEXT_OPTION... -- SOURCE...
set -eu
src=$1; shift
pos=""
while [ "$1" != "--" ]; do pos="$pos $1"; shift; done
shift
opts=""
while [ "$1" != "--" ]; do opts="$opts $1"; shift; done
shift
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cd "$src"
# shellcheck disable=SC2086
xgettext $opts -o "$tmp/marked.pot" "$@"
status=0
for po in $pos; do
  stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1) || { echo "$po: $stats"; status=1; continue; }
  case "$stats" in
    *untranslated*|*fuzzy*) echo "$po is not complete: $stats"; status=1 ;;
  esac
  # Each marked text is in the catalog ...
  if ! LC_ALL=C msgcmp --use-untranslated "$po" "$tmp/marked.pot" > "$tmp/cmp" 2>&1; then
    echo "$po lacks texts marked in the sources (cmake --build build --target update-po, then translate):"
    cat "$tmp/cmp"; status=1
  fi
  # ... and the catalog holds no text the sources no longer have.
  LC_ALL=C msgattrib --only-obsolete "$po" > "$tmp/obsolete"
  if grep -q '^#~ msgid' "$tmp/obsolete"; then echo "$po keeps obsolete texts:"; cat "$tmp/obsolete"; status=1; fi
  if ! LC_ALL=C msgcmp --use-untranslated "$tmp/marked.pot" "$po" > /dev/null 2>&1; then
    echo "$po translates texts no source marks any more:"
    LC_ALL=C msgcmp --use-untranslated "$tmp/marked.pot" "$po" 2>&1 | head -20; status=1
  fi
done
[ $status -eq 0 ] && echo "catalogs complete:$pos"
exit $status
