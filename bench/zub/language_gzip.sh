#!/usr/bin/env bash
# Load test of the language choice and of the compressed API listing on the
# real binary (empty repository directory, temporary work directory):
#   /api/version without and with "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8",
#   and with "Accept-Language: en-US,en;q=0.9" (the service's English texts)
#   /api without and with "Accept-Encoding: gzip" (requests/s and body bytes)
# Each pair runs alternately, twice, in the same run; wrk -t2 -c50 -d10s.
# Usage: bench/zub/language_gzip.sh BUILD_DIR [PORT]
set -euo pipefail
build=${1:?build directory}
port=${2:-18081}
dir=$(mktemp -d)
mkdir -p "$dir/repo" "$dir/work"
printf 'repo: %s\nworkdir: %s\nhttp_port: %s\nlogging:\n  path: %s\n' \
  "$dir/repo" "$dir/work" "$port" "$dir/log" >"$dir/vornake.yaml"
"$build/src/vornake/vornake" -conf "$dir/vornake.yaml" 2>"$dir/stderr" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 50); do curl -s "http://127.0.0.1:$port/api/version" >/dev/null && break; sleep 0.1; done

url=http://127.0.0.1:$port
zh='Accept-Language: zh-CN,zh;q=0.9,en;q=0.8'
en='Accept-Language: en-US,en;q=0.9'
gz='Accept-Encoding: gzip'
rate() {  # rate PATH [HEADER]
  local args=(-t2 -c50 -d10s)
  [[ -n ${2:-} ]] && args+=(-H "$2")
  wrk "${args[@]}" "$url$1" | awk '/^Requests\/sec:/ {print $2}'
}

wrk -t2 -c50 -d2s "$url/api/version" >/dev/null  # warm-up
declare -A sum
for round in 1 2; do
  for kind in plain zh en; do
    header=; [[ $kind == zh ]] && header=$zh; [[ $kind == en ]] && header=$en
    r=$(rate /api/version "$header")
    echo "round $round /api/version $kind: $r req/s"
    sum[$kind]=$(awk -v a="${sum[$kind]:-0}" -v b="$r" 'BEGIN {print a + b}')
  done
done
awk -v a="${sum[zh]}" -v b="${sum[plain]}" 'BEGIN {printf "/api/version zh/plain requests/s ratio: %.3f\n", a / b}'
awk -v a="${sum[en]}" -v b="${sum[plain]}" 'BEGIN {printf "/api/version en/plain requests/s ratio: %.3f\n", a / b}'

plainBytes=$(curl -s "$url/api" | wc -c)
gzBytes=$(curl -s -H "$gz" "$url/api" | wc -c)
echo "/api body: $plainBytes bytes plain, $gzBytes bytes gzip"
for round in 1 2; do
  echo "round $round /api plain: $(rate /api) req/s, gzip: $(rate /api "$gz") req/s"
done
