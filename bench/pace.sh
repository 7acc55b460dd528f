#!/usr/bin/env bash
# The pace of the service, every goal in one table: builds against the least
# git work, clients holding half a header, small answers against nginx at 1,
# 4 and 50 connections, and the figures that must not regress (a 1 GiB
# download, the task list over 100,000 rows, creation beside running builds).
# It runs `builder_bench --only throughput` and `--only trace`,
# load/half_headers.sh and handler_bench one after the other, keeps their
# whole output in PACE_LOG (default: pace.log in the current directory) and
# prints the goals with their figures (handler_bench's three repetitions).
#
#   ninja -C build vornake builder_bench handler_bench && bench/pace.sh build
#
# Needs what the three need: git, strace, python3, curl, wrk and nginx.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
log=${PACE_LOG:-pace.log}
: >"$log"

section() {
  echo "== $1" | tee -a "$log" >&2
  shift
  "$@" 2>&1 | tee -a "$log" >&2
}
section "builds against the least git work" "$build/bench/builder/builder_bench" --only throughput
section "system calls and process starts per build" "$build/bench/builder/builder_bench" --only trace
section "clients holding half a header" "$here/load/half_headers.sh" "$build"
section "endpoints against their references" "$build/bench/handler/handler_bench"

# The handler_bench row named $1, as "| name | goal | rep 1 | rep 2 | rep 3 |".
handler_row() {
  grep -F -- "$1" "$log" | grep -vE '^ ' | tail -1 |
    awk -v name="$1" '{
      n = split(substr($0, length(name) + 1), f, " ")
      goal = ""
      for (i = 1; i <= n - 3; i++) goal = goal (i > 1 ? " " : "") f[i]
      printf "| %s | %s | %s | %s | %s |\n", name, goal, f[n-2], f[n-1], f[n]
    }'
}

echo
echo "| goal | target | measured |||"
echo "|---|---|---|---|---|"
sed -n 's/.*median: manager \([0-9.]*\) builds\/s, loop \([0-9.]*\) builds\/s: \([0-9.]*x\).*/| 60 trivial builds, 6 branches, 3 slots: manager\/loop | >= 0.8x | \3 | \1 builds\/s | loop \2 |/p' "$log"
sed -n 's/.*process starts: *\([0-9.]*\) per build, \([0-9.]*\) besides the script.*/| process starts per build besides the script | <= 3 | \2 | \1 with it | |/p' "$log"
grep -E '^\| [0-9]+ \| ' "$log" | awk -F' *[|] *' '{printf "| %s clients holding half a header: /api/version p99, service threads | < 10 ms, < 64 | %s | %s threads | median %s |\n", $2, $5, $6, $4}'
echo "| handler_bench rows | target | rep 1 | rep 2 | rep 3 |"
for connections in 1 4 50; do
  for what in "1 KiB artifact download" "UI 1 KiB file" "GET /api/version"; do
    handler_row "$what, $connections conn. vornake/nginx, req/s ratio"
  done
done
handler_row "1 GiB download vornake/nginx, rate ratio"
handler_row "GET /api/builds, default page, median ms"
handler_row "GET /api/builds, status filter, median ms"
handler_row "POST /api/builds while three builds run, median ms"
