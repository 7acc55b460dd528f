#!/usr/bin/env bash
# GET /api/version under wrk -t2 -c50 -d10s, served without and with the
# request counter, alternating twice; prints each run and the ratio of the
# means (counted/plain).
# Usage: bench/telemetry/run.sh BUILD_DIR [PORT]
set -euo pipefail
build=${1:?build directory}
port=${2:-18081}
server=$build/bench/telemetry/telemetry_bench_server
declare -A sum
for round in 1 2; do
  for mode in plain counted; do
    "$server" "$port" "$mode" 2>/dev/null &
    pid=$!
    sleep 0.5
    wrk -t2 -c50 -d2s "http://127.0.0.1:$port/api/version" >/dev/null  # warm-up
    rps=$(wrk -t2 -c50 -d10s "http://127.0.0.1:$port/api/version" | awk '/^Requests\/sec:/ {print $2}')
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "round $round, $mode: $rps req/s"
    sum[$mode]=$(awk -v a="${sum[$mode]:-0}" -v b="$rps" 'BEGIN {print a + b}')
  done
done
awk -v c="${sum[counted]}" -v p="${sum[plain]}" 'BEGIN {printf "counted/plain requests/s ratio: %.3f\n", c / p}'
