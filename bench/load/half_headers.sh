#!/usr/bin/env bash
# Clients that send half a request header and then nothing: HALF_FEW
# (default 4500) and then HALF_MANY (default 10000) of them, from SOURCES
# (default 100) addresses, each held for 30 s (one the service closes at its
# header limit connects again at once). Meanwhile a probe from another
# address times /api/version every 20 ms (PROBES, default 300: median, p99)
# and the service's thread count is read every 0.2 s (its peak).
#
#   bench/load/half_headers.sh [build-dir]     (default: build)
#
# Goals: the probe's p99 under 10 ms and the service under 64 threads.
# Needs python3 and curl.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

build_dir=${1:-build}
vornake=${VORNAKE:-$build_dir/src/vornake/vornake}
few=${HALF_FEW:-4500}
many=${HALF_MANY:-10000}
sources=${SOURCES:-100}
probes=${PROBES:-300}
port=${SVC_PORT:-18493}
here=$(cd "$(dirname "$0")" && pwd)
clients="python3 $here/clients.py"
ulimit -n "$(ulimit -Hn)"

require python3 curl
[ -x "$vornake" ] || { echo "missing binary: $vornake" >&2; exit 1; }

scratch
start_service "$port"

threads() { awk '/^Threads:/ {print $2}' "/proc/$service/status"; }

# Prints "<median> <p99> <peak threads>" of one round.
round() {
  local n=$1
  $clients halfheader "127.0.0.1:$port" "$n" 30 "$sources" >"$work/clients.out" &
  local flood=$!
  sleep 8
  local peak=0 t
  (while kill -0 "$flood" 2>/dev/null; do threads; sleep 0.2; done) >"$work/threads" &
  local sampler=$!
  PROBE_FROM=127.0.0.2 $clients probe "127.0.0.1:$port" /api/version "$probes" 20 >"$work/probe.out"
  wait "$flood"
  wait "$sampler" || true
  peak=$(sort -n "$work/threads" | tail -1)
  cat "$work/clients.out" "$work/probe.out" >&2
  sed -n 's/.*median \([0-9.]*\) ms p99 \([0-9.]*\) ms.*/\1 \2/p' "$work/probe.out" | tr '\n' ' '
  echo "$peak"
}

echo "threads at rest: $(threads)"
read -r few_med few_p99 few_threads < <(round "$few")
read -r many_med many_p99 many_threads < <(round "$many")
printf '\n| clients holding half a header | goal | /api/version median | p99 | service threads (peak) |\n'
printf '|---|---|---|---|---|\n'
printf '| %s | p99 < 10 ms, < 64 threads | %s ms | %s ms | %s |\n' "$few" "$few_med" "$few_p99" "$few_threads"
printf '| %s | the same | %s ms | %s ms | %s |\n' "$many" "$many_med" "$many_p99" "$many_threads"
