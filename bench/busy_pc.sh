#!/usr/bin/env bash
# A busy PC and a normal user: both cores loaded by busy loops (bounded in
# time), no real-time priority for anyone, clockctl and clock-sim run as
# `nobody` when started by root. Counts:
#   - scans at 115200 baud that missed one of three controllers answering
#     10 ms late (the slowest a scan is meant to find without --timeout);
#   - syncs of a controller 1.2 s off that did not end corrected;
#   - syncs of two controllers 1.2 s off beside a dead third (asked again
#     only in the line's idle stretches) where a live one did not end
#     corrected or the dead one was not given up after its three retries;
# and, on an idle PC first, the scan's time at 4800 baud, and across the
# five controller speeds, against their floors. Run by hand after a build:
#   bench/busy_pc.sh [SCANS] [SYNCS] [BUILD_DIR] [SHARED_SYNCS]
set -euo pipefail
scans="${1:-50}"
syncs="${2:-10}"
build="$(cd "${3:-$(dirname "$0")/../build}" && pwd)"
shared_syncs="${4:-$syncs}"
work="$(mktemp -d)"
chmod 0777 "$work"
load_pids=()
sim=""
cleanup() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$sim" ] && stop_sim
  rm -rf "$work"
}
trap cleanup EXIT

as_user() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}
start_sim() {
  rm -f "$work/line"
  as_user "$build/sim/clock-sim" --pty "$work/line" "$@" >"$work/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -e "$work/line" ] && break; sleep 0.05; done
}
# runuser does not pass a signal on: the simulator itself is stopped.
stop_sim() {
  pkill -P "$sim" 2>/dev/null || true
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
}
ctl() { as_user "$build/cli/clockctl" --traffic-log off --port "$work/line" "$@"; }

# The scan's floor at 4800: each address's 4-byte request and 4-byte reply
# on the wire and 3 ms of turnaround.
start_sim --wire-speed 4800 --address 17,40,200 --delay 10
t0=$(date +%s%N)
found=$(ctl --speed 4800 scan | wc -l || true)
t1=$(date +%s%N)
stop_sim
awk -v ns=$((t1 - t0)) -v found="$found" 'BEGIN {
  floor = 240 * (8 * 10 / 4.8 + 3) / 1000; s = ns / 1e9
  printf "idle PC, scan at 4800 baud: %d of 3 found in %.2f s, %.2f x its floor of %.2f s\n", found, s, s / floor, floor }'

# A scan across the five controller speeds, three controllers at 1200 baud
# (found last), against the sum of the single-speed floors.
start_sim --address 17,40,200 --delay 10 --only-speed 1200
t0=$(date +%s%N)
found=$(ctl --speed 4800 scan --speeds all | wc -l || true)
t1=$(date +%s%N)
stop_sim
awk -v ns=$((t1 - t0)) -v found="$found" 'BEGIN {
  split("38400 19200 9600 4800 1200", sp, " "); floor = 0
  for (i = 1; i <= 5; i++) floor += 240 * (8 * 10 / (sp[i] / 1000) + 3) / 1000
  s = ns / 1e9
  printf "idle PC, scan --speeds all: %d of 3 found (at 1200) in %.1f s, %.2f x the sum of floors of %.1f s\n", found, s, s / floor, floor }'

# Both cores busy from here on, for at most ten minutes.
for _ in 1 2; do
  timeout 600 sh -c 'while :; do :; done' &
  load_pids+=($!)
done

start_sim --wire-speed 115200 --address 17,40,200 --delay 10
missed=0
for k in $(seq "$scans"); do
  n=$(ctl --speed 115200 scan 2>/dev/null | wc -l || true)
  if [ "$n" -ne 3 ]; then missed=$((missed + 1)); echo "scan $k: $n of 3"; fi
done
stop_sim
echo "busy PC, normal user: scans at 115200 baud that missed a controller answering 10 ms late: $missed of $scans"

wrong=0
for k in $(seq "$syncs"); do
  start_sim --wire-speed 4800 --clock-offset 1200
  line=$(ctl --speed 4800 sync --ignore-pc-sync 2>"$work/err" || true)
  stop_sim
  case "$line" in
    *status=corrected*) ;;
    *) wrong=$((wrong + 1)); echo "sync $k: $line $(cat "$work/err")" ;;
  esac
done
echo "busy PC, normal user: syncs of a controller 1.2 s off not corrected: $wrong of $syncs"

wrong=0
for k in $(seq "$shared_syncs"); do
  start_sim --wire-speed 4800 --clock-offset 1200 --address 17,18
  out=$(ctl --speed 4800 --address 17,18,40 sync --ignore-pc-sync 2>"$work/err" || true)
  stop_sim
  live=$(printf '%s\n' "$out" | grep -cE 'address=(17|18) status=corrected' || true)
  dead=$(printf '%s\n' "$out" | grep -cE 'address=40 status=failed .*retries=3 ' || true)
  if [ "$live" -ne 2 ] || [ "$dead" -ne 1 ]; then
    wrong=$((wrong + 1)); echo "shared sync $k: $out $(cat "$work/err")"
  fi
done
echo "busy PC, normal user: syncs of 17,18 (1.2 s off) beside a dead 40 that went wrong: $wrong of $shared_syncs"
