#!/bin/bash
# The service's command line uses only the system calls that the unit's
# filter allows: one round of `sync` against clock-sim is traced (strace) and
# each call it made is looked up in the unit's SystemCallFilter=, expanded
# by systemd-analyze. A call outside it would kill the service's rounds
# (EPERM) once installed.
# usage: syscalls_allowed.sh UNIT CLOCKCTL CLOCK-SIM
set -u
unit=$1 clockctl=$2 sim=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null; rm -rf "$dir"' EXIT

# Expands a filter's groups (@name) into the names of the calls.
expand() {
    local item
    for item in "$@"; do
        if [[ $item == @* ]]; then
            expand $(systemd-analyze syscall-filter "$item" | sed -n '2,$p' | grep -v '^ *#' | tr -d ' ')
        else
            echo "$item"
        fi
    done
}
filter=$(sed -n 's/^SystemCallFilter=//p' "$unit" | grep -v '^~' | tr '\n' ' ')
[ -n "$filter" ] || { echo "the unit has no SystemCallFilter="; exit 1; }
# shellcheck disable=SC2086
expand $filter | sort -u >"$dir/allowed"

"$sim" --pty "$dir/line" --clock-offset 500 >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -e "$dir/line" ] && break; sleep 0.1; done
strace -f -qq -o "$dir/trace" "$clockctl" -C "$dir" --port "$dir/line" --speed 4800 --traffic-log 1M \
    sync --samples 1 >/dev/null 2>"$dir/err"
rc=$?
# 0 in sync or corrected, 4 the PC's clock is not synchronised here: both ran a round.
[ $rc = 0 ] || [ $rc = 4 ] || { echo "sync ended $rc:"; cat "$dir/err"; exit 1; }
sed -E 's/^[0-9]+ +//; s/^([a-z0-9_]+)\(.*/\1/; t; d' "$dir/trace" | sort -u >"$dir/used"
# execve is the start of the traced program itself, made before the filter applies.
missing=$(comm -23 "$dir/used" "$dir/allowed" | grep -vx 'execve')
if [ -n "$missing" ]; then
    echo "calls the unit's filter does not allow: $missing"
    exit 1
fi
echo "ok: $(wc -l <"$dir/used") calls, all allowed"
