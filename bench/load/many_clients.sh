#!/usr/bin/env bash
# The service under many, slow and idle clients, beside nginx in the same run:
#  1. wrk -t2 -c50 on /api/version alone, then with IDLE (default 10000) idle
#     keep-alive connections held open; the service's RSS and threads with
#     them; the same two runs against nginx serving a small static file;
#  2. the branch listing's median (200 requests) with no and with 2000 idle
#     connections;
#  3. SLOW (default 1000) slowloris clients for SLOW_SECONDS (default 60) while
#     a probe times a normal request every 100 ms (median, p99).
#
#   bench/load/many_clients.sh [build-dir]     (default: build)
#
# Needs wrk, nginx, git, python3. The descriptor limit must allow IDLE plus
# a reserve (the script raises its soft limit to the hard one).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

build_dir=${1:-build}
vornake=${VORNAKE:-$build_dir/src/vornake/vornake}
idle_count=${IDLE:-10000}
slow_count=${SLOW:-1000}
slow_seconds=${SLOW_SECONDS:-60}
duration=${DURATION:-10s}
svc_port=${SVC_PORT:-18490}
nginx_port=${NGINX_PORT:-18491}
here=$(cd "$(dirname "$0")" && pwd)
clients="python3 $here/clients.py"
ulimit -n "$(ulimit -Hn)"

require wrk nginx git python3
[ -x "$vornake" ] || { echo "missing binary: $vornake" >&2; exit 1; }

scratch
chmod 755 "$work"

# A repository with a few branches for the listing.
mkdir -p "$work/repos/fw" "$work/work" "$work/www" "$work/nginx"
git -C "$work/repos/fw" init -q -b main
git -C "$work/repos/fw" -c user.name=b -c user.email=b@b commit -q --allow-empty -m first
for b in dev release/1 release/2 feature/a feature/b; do git -C "$work/repos/fw" branch "$b"; done
echo '{"version":"bench"}' >"$work/www/version.json"

cat >"$work/vornake.yaml" <<CONF
http_port: $svc_port
repo: $work/repos
workdir: $work/work
logging:
  path: $work/log
http:
  idle_timeout: 10m
  # every client here comes from 127.0.0.1
  max_connections_per_ip: 1000000
CONF

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile $((idle_count * 2 + 1000));
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $((idle_count + 1000)); }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 10m;
  default_type application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF

"$vornake" -conf "$work/vornake.yaml" &
svc_pid=$!
pids+=("$svc_pid")
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

svc=http://127.0.0.1:$svc_port
ngx=http://127.0.0.1:$nginx_port
wait_url "$svc/api/version"
wait_url "$ngx/version.json"

rps() { wrk -t2 -c50 -d"$duration" "$1" | awk '/Requests\/sec/ { print $2 }'; }
rss_mib() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
threads() { awk '/Threads/ { print $2 }' "/proc/$1/status"; }
nginx_rss_mib() {
  local total=0
  for p in $(pgrep -f "nginx: worker process" || true); do
    total=$((total + $(awk '/VmRSS/ { print $2 }' "/proc/$p/status")))
  done
  awk -v t="$total" 'BEGIN { printf "%.1f", t / 1024 }'
}

# Holds idle connections until the file $2 appears; waits until they are open.
hold_idle() {
  local url=$1 count=$2 path=$3 log=$4
  $clients idle "$url" "$count" 3600 "$path" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    grep -q "holding" "$log" && { echo "$pid"; return 0; }
    sleep 0.2
  done
  echo "idle clients did not get going: $(cat "$log")" >&2
  exit 1
}

echo "== 1. /api/version under wrk -c50 -d$duration, with and without $idle_count idle connections"
svc_alone=$(rps "$svc/api/version")
svc_rss_alone=$(rss_mib "$svc_pid")
holder=$(hold_idle "127.0.0.1:$svc_port" "$idle_count" /api/version "$work/idle-svc.log")
svc_rss_idle=$(rss_mib "$svc_pid")
svc_threads=$(threads "$svc_pid")
svc_with=$(rps "$svc/api/version")
head -1 "$work/idle-svc.log"
kill "$holder"; wait "$holder" 2>/dev/null || true
ngx_alone=$(rps "$ngx/version.json")
ngx_rss_alone=$(nginx_rss_mib)
holder=$(hold_idle "127.0.0.1:$nginx_port" "$idle_count" /version.json "$work/idle-ngx.log")
ngx_rss_idle=$(nginx_rss_mib)
ngx_with=$(rps "$ngx/version.json")
kill "$holder"; wait "$holder" 2>/dev/null || true
awk -v a="$svc_alone" -v w="$svc_with" -v r0="$svc_rss_alone" -v r1="$svc_rss_idle" -v t="$svc_threads" \
    -v na="$ngx_alone" -v nw="$ngx_with" -v n0="$ngx_rss_alone" -v n1="$ngx_rss_idle" 'BEGIN {
  printf "service: %8.0f req/s alone, %8.0f with idle (%.2fx); RSS %s MiB alone, %s MiB with idle (%d threads)\n", a, w, w / a, r0, r1, t
  printf "nginx:   %8.0f req/s alone, %8.0f with idle (%.2fx); RSS %s MiB alone, %s MiB with idle (workers)\n", na, nw, nw / na, n0, n1 }'

echo "== 2. branch listing, 200 requests, with no and with 2000 idle connections"
$clients probe "127.0.0.1:$svc_port" /api/repos/fw/branches 200 20
holder=$(hold_idle "127.0.0.1:$svc_port" 2000 /api/version "$work/idle-2000.log")
$clients probe "127.0.0.1:$svc_port" /api/repos/fw/branches 200 20
kill "$holder"; wait "$holder" 2>/dev/null || true

echo "== 3. $slow_count slowloris clients for ${slow_seconds}s; a normal request every 100 ms meanwhile"
$clients slowloris "127.0.0.1:$svc_port" "$slow_count" "$slow_seconds" &
slow=$!
sleep 2
$clients probe "127.0.0.1:$svc_port" /api/version $(((slow_seconds - 4) * 10)) 100
wait "$slow"
