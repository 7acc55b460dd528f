# Shell pieces the load scripts share; source it.
#   require TOOL...   stops the script when a tool is missing
#   scratch           makes $work, a temporary directory, and $pids, the
#                     background processes to end: both go when the script
#                     exits, however it exits.
#   wait_url URL      waits up to 10 s for URL to answer, else stops
#   start_service PORT [LAUNCHER...]
#                     starts $vornake (under LAUNCHER, e.g. prlimit ...) on
#                     empty repository and work directories in $work, its
#                     standard error in $work/service.log; sets $service to
#                     its pid, waits for it and prints its connection limits

require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

scratch() {
  work=$(mktemp -d)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

start_service() {
  local port=$1
  shift
  mkdir -p "$work/repos" "$work/work"
  cat >"$work/vornake.yaml" <<CONF
repo: $work/repos
workdir: $work/work
http_port: $port
CONF
  "$@" "$vornake" -conf "$work/vornake.yaml" 2>"$work/service.log" &
  service=$!
  pids+=("$service")
  wait_url "http://127.0.0.1:$port/api/version"
  grep -h 'connections' "$work/service.log" || true
}

wait_url() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "nothing answers at $1" >&2
  exit 1
}
