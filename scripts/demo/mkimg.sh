#!/bin/sh
# Sample firmware build: writes an image, its checksum and a manifest into
# build_output/. The first argument picks a variant (default: release); the
# variant "slow" waits 30 s first, time enough to try cancelling a build.
set -e
variant=${1:-release}
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "building variant $variant at $commit (task ${VORNAKE_TASK_ID:-?})"
if [ "$variant" = slow ]; then
  sleep 30
fi
mkdir -p build_output/images
for part in boot app; do
  printf 'FIRMWARE %s %s %s\n' "$part" "$variant" "$commit" > "build_output/images/$part.bin"
  echo "  wrote images/$part.bin"
done
(cd build_output && sha256sum images/*.bin > SHA256SUMS)
printf '{"variant": "%s", "commit": "%s"}\n' "$variant" "$commit" > build_output/manifest.json
echo "done"
