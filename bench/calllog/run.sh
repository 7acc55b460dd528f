#!/usr/bin/env bash
# GET /api/version throughput with the call log off, on (every call sampled,
# shipped to a local stub collector) and on with the collector stopped
# (SIGSTOP: connections are accepted by the kernel, nothing answers), in one
# run. During the stopped phase the service's threads and RSS are sampled
# every 5 s for DURATION_STOPPED seconds.
#   ninja -C build calllog_bench_server && bench/calllog/run.sh build
set -euo pipefail
build=${1:-build}
bin=$build/bench/calllog/calllog_bench_server
dur=${DURATION:-10}
durStopped=${DURATION_STOPPED:-60}
pids=()
cleanup() { for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
rate() { wrk -t2 -c50 -d"$1"s "http://127.0.0.1:$2/api/version" | awk '/Requests\/sec/ {print $2}'; }
status() { awk '/^Threads|^VmRSS/ {printf "%s %s%s ", $1, $2, $3}' "/proc/$1/status"; echo; }

cport=$(freeport); "$bin" collector "$cport" 2>/dev/null & cpid=$!; pids+=("$cpid")
off=$(freeport); "$bin" service "$off" & pids+=($!)
on=$(freeport); "$bin" service "$on" "127.0.0.1:$cport" 2>/tmp/calllog-bench-on.log & onpid=$!; pids+=("$onpid")
sleep 0.5

echo "call log off:            $(rate "$dur" "$off") req/s"
echo "call log on:             $(rate "$dur" "$on") req/s"
echo "call log off (again):    $(rate "$dur" "$off") req/s"
kill -STOP "$cpid"
echo "before, service:         $(status "$onpid")"
wrk -t2 -c50 -d"${durStopped}"s "http://127.0.0.1:$on/api/version" > /tmp/calllog-bench-wrk.txt &
wpid=$!
for ((t = 5; t <= durStopped; t += 5)); do sleep 5; echo "collector stopped, ${t}s: $(status "$onpid")"; done
wait "$wpid"
echo "collector stopped:       $(awk '/Requests\/sec/ {print $2}' /tmp/calllog-bench-wrk.txt) req/s"
echo "drop reports:            $(grep -c 'records dropped' /tmp/calllog-bench-on.log || true)"
