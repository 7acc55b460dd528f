# Shell pieces the load scripts share; source it.
#   require TOOL...   stops the script when a tool is missing
#   scratch           makes $work, a temporary directory, and $pids, the
#                     background processes to end: both go when the script
#                     exits, however it exits.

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
