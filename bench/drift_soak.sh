#!/usr/bin/env bash
# The service against eight controllers drifting -300..+300 ppm on one
# 115200-baud line of clock-sim, `sync --every 120 --min-every 5
# --max-offset 10`, held against the simulator's truth: the share of seconds
# each controller is within the threshold once its rate is known, and the
# rate stated against the true one. The suite runs the same for three
# minutes; this runs it for ten (or SECONDS). Run by hand after a build:
#   bench/drift_soak.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
seconds="${1:-600}"
build="$(cd "${2:-$(dirname "$0")/../build}" && pwd)"
CLOCK_SOAK_SECONDS="$seconds" CLOCK_SOAK_MIN_SHARE=0.99 "$build/tests/drift_soak_test" --gtest_filter='DriftSoak.*' |
    grep -E '^address|OK|FAILED|Failure|within'
