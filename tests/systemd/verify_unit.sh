#!/bin/bash
# Checks a unit with systemd-analyze verify, its ExecStart pointed at the
# clockctl just built. Any complaint, a warning included, fails the test.
# usage: verify_unit.sh UNIT CLOCKCTL
set -eu
unit=$1 clockctl=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
# A template is checked as one of its instances.
instance=""
case $name in *@.service) instance=line1; name=${name%@.service}@$instance.service ;; esac
sed "s#^ExecStart=[^ ]*/clockctl #ExecStart=$clockctl #" "$unit" >"$dir/$name"
grep -q "^ExecStart=$clockctl " "$dir/$name" || { echo "no ExecStart running clockctl in $unit"; exit 1; }
out=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "./$name" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
# The unit's command line must parse: run in an empty folder, it gets as far
# as finding no port configured (3), not to a usage error (2).
args=$(sed -n "s#^ExecStart=$clockctl ##p" "$dir/$name" | sed "s#-C [^ ]*#-C $dir#; s#%i#$instance#g")
# ${NAME} as systemd fills it in from the unit's Environment= defaults.
for pair in $(sed -n 's/^Environment=//p' "$dir/$name"); do
    args=${args//\$\{${pair%%=*}\}/${pair#*=}}
done
rc=0
# shellcheck disable=SC2086
"$clockctl" $args 2>"$dir/err" || rc=$?
[ "$rc" = 3 ] || { echo "the unit's command line gave exit $rc:"; cat "$dir/err"; exit 1; }
# It gives away little: systemd's own rating, 3.0 at the most.
exposure=$(cd "$dir" && systemd-analyze security --offline=true "./$name" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: //p')
(cd "$dir" && systemd-analyze security --offline=true --threshold=30 "./$name" >/dev/null 2>&1) ||
    { echo "$name is too exposed: $exposure (3.0 at the most)"; exit 1; }
echo "ok: $name, exposure $exposure"
