#!/usr/bin/env bash
# Static files under load: the service's file server against nginx on the same
# files, same machine, same run. Prints requests/s for a 1 KiB file, transfer
# rate for a 1 GiB file, their ratios, and the service's peak RSS while the
# large file is downloaded.
#
#   bench/static_vs_nginx.sh [build-dir]       (default: build)
#
# Needs wrk and nginx (nginx-light). SERVER=<path> overrides the server binary;
# DURATION (default 10s) and CONNECTIONS (default 50) tune wrk.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build_dir=${1:-build}
server=${SERVER:-$build_dir/bench/net/net_static_server}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
svc_port=${SVC_PORT:-18480}
nginx_port=${NGINX_PORT:-18481}

require wrk nginx
[ -x "$server" ] || { echo "missing server binary: $server (build target net_static_server)" >&2; exit 1; }

scratch

# nginx workers may run as another user: let them read the tree.
chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
# A sparse file: both servers read the same zero pages, so the network path is
# what is compared.
truncate -s 1G "$work/www/1g.bin"
# Whoever reads it first would pay for filling the page cache: read it once.
cat "$work/www/1g.bin" >/dev/null

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF

nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
"$server" "$svc_port" "$work/www" &
svc_pid=$!
pids+=("$svc_pid")

wait_url "http://127.0.0.1:$svc_port/1k.bin"
wait_url "http://127.0.0.1:$nginx_port/1k.bin"

# wrk's "Requests/sec" and "Transfer/sec" (in MB/s).
run_wrk() {
  wrk -t2 -c"$connections" -d"$duration" "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "KB") ? 1 / 1024 : (unit == "B") ? 1 / 1048576 : 1
      mbs = v * f
    }
    END { printf "%s %.1f\n", rps, mbs }'
}

rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }

echo "wrk -c$connections -d$duration, 2 threads; service first, then nginx"
read -r svc_rps _ < <(run_wrk "http://127.0.0.1:$svc_port/1k.bin")
read -r ngx_rps _ < <(run_wrk "http://127.0.0.1:$nginx_port/1k.bin")
awk -v s="$svc_rps" -v n="$ngx_rps" 'BEGIN {
  printf "1 KiB file:  service %10.0f req/s   nginx %10.0f req/s   service/nginx %.2f\n", s, n, s / n }'

rss_before=$(rss_kib "$svc_pid")
peak_file="$work/rss_peak"
echo "$rss_before" >"$peak_file"
(
  peak=$rss_before
  while kill -0 "$svc_pid" 2>/dev/null && [ ! -e "$work/stop_sampling" ]; do
    now=$(rss_kib "$svc_pid" || echo 0)
    if [ "${now:-0}" -gt "$peak" ]; then peak=$now; echo "$peak" >"$peak_file"; fi
    sleep 0.1
  done
) &
sampler=$!
read -r _ svc_mbs < <(run_wrk "http://127.0.0.1:$svc_port/1g.bin")
touch "$work/stop_sampling"
wait "$sampler" || true
read -r _ ngx_mbs < <(run_wrk "http://127.0.0.1:$nginx_port/1g.bin")
awk -v s="$svc_mbs" -v n="$ngx_mbs" 'BEGIN {
  printf "1 GiB file:  service %10.1f MB/s    nginx %10.1f MB/s    service/nginx %.2f\n", s, n, s / n }'
echo "service RSS: $((rss_before / 1024)) MiB before the 1 GiB downloads, peak $(($(cat "$peak_file") / 1024)) MiB during them"
