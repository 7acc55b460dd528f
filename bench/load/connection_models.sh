#!/usr/bin/env bash
# Thread-per-connection (the net layer, with its limits) against an
# event-driven core (Asio io_context on 2 threads, handler on 8 workers), both
# serving the same small JSON answer: wrk -t2 -c50 throughput and the
# server's RSS and threads at 50, 1,000 and 10,000 connections (the 50 wrk
# connections plus idle keep-alive ones).
#
#   bench/load/connection_models.sh [build-dir]     (default: build)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

build_dir=${1:-build}
server=${SERVER:-$build_dir/bench/net/net_model_server}
duration=${DURATION:-10s}
port=${PORT:-18495}
here=$(cd "$(dirname "$0")" && pwd)
ulimit -n "$(ulimit -Hn)"
[ -x "$server" ] || { echo "missing binary: $server (target net_model_server)" >&2; exit 1; }

scratch

printf "%-8s %7s %10s %9s %8s\n" model conns "req/s" "RSS MiB" threads
for model in threads events; do
  "$server" "$model" "$port" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  for total in 50 1000 10000; do
    idle=$((total - 50))
    holder=""
    if [ "$idle" -gt 0 ]; then
      python3 "$here/clients.py" idle "127.0.0.1:$port" "$idle" 3600 / >"$work/idle.log" 2>&1 &
      holder=$!
      for _ in $(seq 600); do grep -q holding "$work/idle.log" && break; sleep 0.2; done
    fi
    rps=$(wrk -t2 -c50 -d"$duration" "http://127.0.0.1:$port/" | awk '/Requests\/sec/ { print $2 }')
    rss=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
    threads=$(awk '/Threads/ { print $2 }' "/proc/$pid/status")
    printf "%-8s %7d %10.0f %9s %8s\n" "$model" "$total" "$rps" "$rss" "$threads"
    if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; sleep 1; fi
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
