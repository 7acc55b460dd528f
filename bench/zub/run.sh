#!/usr/bin/env bash
# Load test of the framework against a bare handler writing the same bytes:
# wrk -c50 -d10s on each, then the requests/s ratio and both p99 latencies.
# Usage: bench/zub/run.sh BUILD_DIR [PORT]
set -euo pipefail
build=${1:?build directory}
port=${2:-18080}
server=$build/bench/zub/zub_bench_server
"$server" "$port" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 0.5

declare -A rps p99
for path in /bare /api/version; do
  wrk -t2 -c50 -d2s "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  out=$(wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$port$path")
  rps[$path]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99[$path]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$path: ${rps[$path]} req/s, p99 ${p99[$path]}"
done
awk -v a="${rps[/api/version]}" -v b="${rps[/bare]}" 'BEGIN {printf "pipeline/bare requests/s ratio: %.3f\n", a / b}'
