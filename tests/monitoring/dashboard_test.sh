#!/bin/bash
# The Grafana dashboard and the alert rules against a real Prometheus: a
# service round after round on clock-sim (two drifting controllers), its
# file served by a real node exporter, scraped by Debian's prometheus, both
# on free loopback ports and gone at the end. Every query of the dashboard
# must return data; every alert rule must evaluate without an error.
# usage: dashboard_test.sh CLOCKCTL CLOCK-SIM DASHBOARD RULES
set -u
clockctl=$1 sim=$2 dashboard=$3 rules=$4
for tool in prometheus prometheus-node-exporter curl jq; do
    command -v $tool >/dev/null || { echo "$tool is not installed (scripts/test installs it)"; exit 77; }
done
dir=$(mktemp -d)
pids=""
trap 'kill $pids 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
fail() {
    echo "FAIL: $*"
    for f in sync.err exporter.log prometheus.log; do echo "--- $f:"; tail -n 15 "$dir/$f" 2>/dev/null; done
    exit 1
}
# A port on 127.0.0.1 that nothing listens on now.
free_port() {
    local p
    for _ in $(seq 100); do
        p=$(( 20000 + RANDOM % 40000 ))
        (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
    done
    return 1
}

mkdir "$dir/textfile" "$dir/tsdb"
"$sim" --pty "$dir/line" --address 17,18 --drift-ppm 300,-200 --clock-offset 40 --wire-speed 115200 >/dev/null 2>&1 &
pids="$pids $!"
for _ in $(seq 50); do [ -e "$dir/line" ] && break; sleep 0.1; done
(cd "$dir" && exec "$clockctl" --port "$dir/line" --speed 115200 --address 17,18 sync --every 4 --min-every 1 \
    --max-offset 10 --ignore-pc-sync --metrics-file "$dir/textfile/clock-sync.prom" >"$dir/sync.out" 2>"$dir/sync.err") &
pids="$pids $!"

exporter_port=$(free_port) || fail "no free port"
prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$dir/textfile" >"$dir/exporter.log" 2>&1 &
pids="$pids $!"
prometheus_port=$(free_port) || fail "no free port"
cat >"$dir/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
CONFIG
prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$dir/prometheus.log" 2>&1 &
pids="$pids $!"
api="http://127.0.0.1:$prometheus_port/api/v1"

# The number of series a query returns now ("" when Prometheus does not answer).
series() { curl -fsG "$api/query" --data-urlencode "query=$1" | jq -r 'select(.status == "success") | .data.result | length'; }

# Until both drifts are learnt and scraped a few times over.
ready=""
for _ in $(seq 120); do
    n=$(series 'count_over_time(clock_controller_drift_ppm[1m]) >= 3')
    [ "${n:-0}" -ge 2 ] && { ready=1; break; }
    sleep 1
done
[ -n "$ready" ] || fail "Prometheus never had both drifts three times over"

# Each query as Grafana sends it, with every line and PC chosen.
count=0
while IFS= read -r expr; do
    q=${expr//\$instance/.*}
    q=${q//\$port/.*}
    n=$(series "$q")
    [ -n "$n" ] || fail "Prometheus refuses the dashboard's query: $expr"
    [ "$n" -gt 0 ] || fail "no data for the dashboard's query: $expr"
    count=$((count + 1))
done < <(jq -r '.panels[].targets[].expr' "$dashboard")
[ $count -ge 10 ] || fail "only $count queries in the dashboard"
# The variables' queries find the line and the PC.
for label in instance port; do
    values=$(curl -fsG "$api/label/$label/values" --data-urlencode 'match[]=clock_sync_round_timestamp_seconds' |
        jq -r '.data | length')
    [ "${values:-0}" -ge 1 ] || fail "no values of $label for the dashboard's variable"
done

# The rules load and evaluate on real data.
health=$(curl -fs "$api/rules" | jq -r '[.data.groups[].rules[] | .health] | unique | join(",")')
[ "$health" = ok ] || fail "the alert rules do not all evaluate: $health ($(curl -fs "$api/rules" | jq -c '[.data.groups[].rules[] | select(.health != "ok") | {name, lastError}]'))"
echo "ok: $count dashboard queries return data from a real Prometheus; the alert rules evaluate"
