#!/usr/bin/env bash
# What one small answer costs the service: instructions (callgrind) and
# system calls (strace -f -c) per request for a 1 KiB artifact download, a
# 1 KiB UI file and /api/version, each over one keep-alive connection. Each
# figure is the difference between a run of 2N and one of N requests
# (N = REQUESTS, default 2000), divided by N, so start-up drops out.
#
#   bench/load/per_request.sh [vornake binary]   (default: build/src/vornake/vornake)
#
# Give two binaries' figures side by side by running it once for each.
# Needs valgrind, strace, python3, git and curl.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
vornake=$(realpath "${1:-build/src/vornake/vornake}")
requests=${REQUESTS:-2000}
port=${SVC_PORT:-18494}
require valgrind strace python3 git curl

scratch
mkdir -p "$work/repos" "$work/work" "$work/ui"
head -c 1024 /dev/urandom >"$work/ui/1k.bin"
git init -q -b main "$work/repos/fw"
printf '#!/bin/sh\nmkdir -p build_output\nhead -c 1024 /dev/urandom > build_output/small.bin\n' >"$work/repos/fw/mkimg.sh"
chmod +x "$work/repos/fw/mkimg.sh"
git -C "$work/repos/fw" add . && git -C "$work/repos/fw" -c user.email=b@b -c user.name=b commit -qm image
cat >"$work/vornake.yaml" <<CONF
repo: $work/repos
workdir: $work/work
http_port: $port
ui: $work/ui
CONF

# Starts the service under "$@" (a wrapper), runs $2 requests of $1 on one
# connection, stops it; the wrapper's output file is $work/out.
under() {
  local path=$1 count=$2
  shift 2
  "$@" "$vornake" -conf "$work/vornake.yaml" 2>"$work/service.log" &
  local wrapper=$!
  wait_url "http://127.0.0.1:$port/api/version"
  python3 - "$port" "$path" "$count" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for _ in range(int(sys.argv[3])):
    c.request("GET", sys.argv[2])
    r = c.getresponse()
    r.read()
    assert r.status == 200, r.status
PY
  kill -INT "$(pgrep -P "$wrapper" -x vornake || echo "$wrapper")" 2>/dev/null || kill -INT "$wrapper"
  wait "$wrapper" || true
}

# The first build's artifact: made once, by the service itself.
"$vornake" -conf "$work/vornake.yaml" 2>"$work/service.log" &
pids+=($!)
wait_url "http://127.0.0.1:$port/api/version"
id=$(curl -sS -X POST -H 'Content-Type: application/json' \
  -d '{"repo":"fw","branch":"main","commit":"main"}' "http://127.0.0.1:$port/api/builds" |
  python3 -c 'import json,sys; d = json.load(sys.stdin); print((d.get("data") or d)["id"])')
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/api/builds/$id/artifacts/download?path=small.bin" && break
  sleep 0.1
done
kill -INT "${pids[0]}"
wait "${pids[0]}" || true
pids=()

instructions() {
  under "$1" "$2" valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" -q
  sed -n 's/^summary: //p' "$work/cg.out"
}
syscalls() {
  under "$1" "$2" strace -f -c -o "$work/strace.out"
  awk '$NF == "total" {print $4}' "$work/strace.out"
}

printf '| %s | instructions per request | system calls per request |\n' "$(basename "$(dirname "$(dirname "$vornake")")")/$(basename "$vornake")"
printf '|---|---|---|\n'
for what in "1 KiB artifact|/api/builds/$id/artifacts/download?path=small.bin" "UI 1 KiB file|/1k.bin" "/api/version|/api/version"; do
  name=${what%%|*}
  path=${what#*|}
  i1=$(instructions "$path" "$requests")
  i2=$(instructions "$path" $((requests * 2)))
  s1=$(syscalls "$path" "$requests")
  s2=$(syscalls "$path" $((requests * 2)))
  awk -v name="$name" -v i1="$i1" -v i2="$i2" -v s1="$s1" -v s2="$s2" -v n="$requests" \
    'BEGIN {printf "| %s | %.0f | %.1f |\n", name, (i2 - i1) / n, (s2 - s1) / n}'
done
