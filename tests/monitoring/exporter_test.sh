#!/bin/bash
# sync's metrics as Prometheus reads them: one round against clock-sim with
# two controllers that answer and one address that does not, the file
# checked by promtool and served by a real node exporter on 127.0.0.1.
# usage: exporter_test.sh CLOCKCTL CLOCK-SIM
set -u
clockctl=$1 sim=$2
for tool in promtool prometheus-node-exporter curl; do
    command -v $tool >/dev/null || { echo "$tool is not installed (scripts/test installs it)"; exit 77; }
done
dir=$(mktemp -d)
sim_pid="" exporter_pid=""
trap 'kill $sim_pid $exporter_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- sync said:"; cat "$dir/out" "$dir/err" 2>/dev/null; exit 1; }

# As the package sets it up: the service writes in its runtime folder, and
# the exporter's textfile folder holds a link to the file.
mkdir "$dir/textfile" "$dir/run"
ln -s "$dir/run/clock-sync.prom" "$dir/textfile/clock-sync.prom"
"$sim" --pty "$dir/line" --address 17,18 --clock-offset 250 >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -e "$dir/line" ] && break; sleep 0.1; done
cd "$dir" || exit 1
rc=0
"$clockctl" --port "$dir/line" --speed 115200 --address 17,18,40 sync --samples 1 --ignore-pc-sync \
    --metrics-file "$dir/run/clock-sync.prom" >"$dir/out" 2>"$dir/err" || rc=$?
[ $rc = 1 ] || fail "sync with a silent address ended $rc, not 1: $(cat "$dir/err")"
promtool check metrics <"$dir/run/clock-sync.prom" || fail "promtool refuses the metrics"
[ "$(stat -c %a "$dir/run/clock-sync.prom")" = 644 ] || fail "the metrics file is not readable by the exporter's user"
[ -f "$dir/sync.state" ] || fail "no sync.state beside com.ini"

# A port nobody uses now, on the loopback address only.
port=$(( 20000 + RANDOM % 20000 ))
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$dir/textfile" >"$dir/exporter.log" 2>&1 &
exporter_pid=$!
metrics=""
for _ in $(seq 50); do
    metrics=$(curl -fs "http://127.0.0.1:$port/metrics") && break
    sleep 0.1
done
[ -n "$metrics" ] || fail "the exporter did not answer: $(tail -5 "$dir/exporter.log")"
expect() {
    grep -qE "$1" <<<"$metrics" || fail "no line like '$1' in what the exporter serves"
}
p=$(sed 's/[.[\*^$/]/\\&/g' <<<"$dir/line")
expect "^clock_controller_up\{address=\"17\",port=\"$p\"\} 1$"
expect "^clock_controller_up\{address=\"18\",port=\"$p\"\} 1$"
expect "^clock_controller_up\{address=\"40\",port=\"$p\"\} 0$"
expect "^clock_controller_down_rounds\{address=\"40\",port=\"$p\"\} 1$"
# 250 ms off: set, and measured again within the threshold.
offset=$(sed -n "s/^clock_controller_offset_seconds{address=\"17\",port=\"$p\"} //p" <<<"$metrics")
awk -v x="$offset" 'BEGIN { exit !(x != "" && x > -0.01 && x < 0.01) }' || fail "controller 17 is $offset s off after its set"
expect "^clock_controller_sets_total\{address=\"18\",port=\"$p\"\} 1$"
expect "^clock_controller_last_set_timestamp_seconds\{address=\"17\",port=\"$p\"\} [0-9.e+]+$"
expect "^clock_sync_max_offset_seconds\{port=\"$p\"\} 0\.01$"
expect "^node_textfile_scrape_error 0$"
grep -q 'clock_controller_offset_seconds{address="40"' <<<"$metrics" && fail "an offset for the silent address"

# The line held by another program (as a technician's window holds it): the
# round says the port is not open, and no controller is counted down.
flock -n -o "$dir/line" sleep 30 &
holder=$!
sleep 0.3
rc=0
"$clockctl" --port "$dir/line" --speed 115200 --address 17,18,40 sync --samples 1 --ignore-pc-sync \
    --metrics-file "$dir/run/clock-sync.prom" >"$dir/out" 2>"$dir/err" || rc=$?
kill $holder 2>/dev/null
[ $rc = 3 ] || fail "sync on a held port ended $rc, not 3"
grep -q "занят" "$dir/err" || fail "sync on a held port does not say who holds it: $(cat "$dir/err")"
held=$(curl -fs "http://127.0.0.1:$port/metrics")
grep -qE "^clock_sync_port_open\{port=\"$p\"\} 0$" <<<"$held" || fail "clock_sync_port_open is not 0 for the held port"
grep -q '^clock_controller_up' <<<"$held" && fail "the controllers of a line not reached are said up or down"
echo "ok: the exporter serves the round, and a held line as not open"
