#!/usr/bin/env bash
# A clockctl killed mid-exchange, then the next command at once: how often
# the next one reads the dead one's late reply as its own answer (must be
# never), and what a normal start costs with and without an exchange to wait
# out. Run by hand after a build:
#   bench/killed_commands.sh [TRIES] [BUILD_DIR]
set -euo pipefail
tries="${1:-200}"
build="$(cd "${2:-$(dirname "$0")/../build}" && pwd)"
work="$(mktemp -d)"
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/sim/clock-sim" --pty "$work/line" --delay 60 >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/line" ] && break; sleep 0.1; done
ctl() { "$build/cli/clockctl" --traffic-log off --port "$work/line" "$@"; }
ctl channels write 0xA5 >/dev/null
wrong=0
for k in $(seq "$tries"); do
  "$build/cli/clockctl" --traffic-log off --port "$work/line" eeprom >/dev/null 2>&1 &
  pid=$!
  # Killed at moments spread over its 32 exchanges (about 70 ms each).
  sleep "0.$(printf '%03d' $(( (k * 37) % 900 + 20 )))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  last="$(ctl channels read 2>&1 | tail -n 1 || true)"
  [ "$last" = "0xA5 1,3,6,8" ] || { wrong=$((wrong + 1)); echo "try $k: read '$last'"; }
done
echo "killed commands: $tries, next command read a wrong mask: $wrong"
# A normal start: nothing in flight (the last command ended cleanly).
start=$(date +%s%N)
for _ in $(seq 20); do ctl channels read >/dev/null; done
echo "channels read, nothing to wait out: $(( ($(date +%s%N) - start) / 20000000 )) ms each"
[ "$wrong" -eq 0 ]
