#!/usr/bin/env bash
# One controller and eight in step with the PC on one 115200-baud line of
# clock-sim, `sync` of each started at N phases spread over the second, side
# by side: how long each took, and how many rounds of eight were settled at
# the first change of second (their time within 0.1 s of one's). Run by hand
# after a build:
#   bench/in_step_phases.sh [N] [BUILD_DIR]
set -euo pipefail
runs="${1:-12}"
build="$(cd "${2:-$(dirname "$0")/../build}" && pwd)"
dir="$(mktemp -d)"
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$build/sim/clock-sim" --pty "$dir/line" --wire-speed 115200 --address 17,18,19,20,21,22,23,24 >"$dir/sim.out" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$dir/line" ] && break; sleep 0.1; done
# Sleeps to the phase `$1` (0..1) of the next second.
to_phase() { python3 -c "import time,sys; t=time.time(); time.sleep(1 - t % 1 + float(sys.argv[1]))" "$1"; }
took() {
    local start end
    start=$(date +%s.%N)
    "$build/cli/clockctl" --port "$dir/line" --speed 115200 --traffic-log off --address "$1" sync --ignore-pc-sync >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
first=0
ones=() eights=()
for i in $(seq 0 $((runs - 1))); do
    phase=$(echo "scale=3; $i / $runs" | bc)
    to_phase "$phase"; one=$(took 17)
    to_phase "$phase"; eight=$(took 17,18,19,20,21,22,23,24)
    ones+=("$one") eights+=("$eight")
    if [ "$(echo "$eight - $one < 0.1" | bc)" = 1 ]; then first=$((first + 1)); fi
    printf 'phase %.2f: one %.2f s, eight %.2f s\n' "$phase" "$one" "$eight"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m1=$(median "${ones[@]}"); m8=$(median "${eights[@]}")
printf 'median: one %.2f s, eight %.2f s (%.2f x one); eight settled at the first change in %d of %d\n' \
    "$m1" "$m8" "$(echo "scale=3; $m8 / $m1" | bc)" "$first" "$runs"
