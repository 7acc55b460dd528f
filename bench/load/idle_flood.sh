#!/usr/bin/env bash
# Sockets that connect and send nothing against the service under the common
# descriptor limit of 1,024 (so a cap of 768 connections, 192 per address):
#  1. SILENT_ONE (default 2000) such sockets from one address;
#  2. SILENT_MANY (default 10000) from SOURCES (default 100) addresses;
# each held while a probe from another address times /api/version every
# 20 ms (PROBES, default 300: median, p99). A socket the service closes
# connects again at once, as an attacker would.
#
#   bench/load/idle_flood.sh [build-dir]     (default: build)
#
# Needs python3, prlimit and curl.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

build_dir=${1:-build}
vornake=${VORNAKE:-$build_dir/src/vornake/vornake}
silent_one=${SILENT_ONE:-2000}
silent_many=${SILENT_MANY:-10000}
sources=${SOURCES:-100}
probes=${PROBES:-300}
port=${SVC_PORT:-18492}
here=$(cd "$(dirname "$0")" && pwd)
clients="python3 $here/clients.py"
ulimit -n "$(ulimit -Hn)"

require python3 prlimit curl
[ -x "$vornake" ] || { echo "missing binary: $vornake" >&2; exit 1; }

scratch
start_service "$port" prlimit --nofile=1024:1024 --

round() {
  local label=$1 n=$2 from=$3
  $clients silent "127.0.0.1:$port" "$n" 30 "$from" &
  local flood=$!
  sleep 5
  echo "== $label"
  PROBE_FROM=127.0.0.2 $clients probe "127.0.0.1:$port" /api/version "$probes" 20
  wait "$flood"
}
round "$silent_one silent sockets from one address" "$silent_one" 1
round "$silent_many silent sockets from $sources addresses" "$silent_many" "$sources"
