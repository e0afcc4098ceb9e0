#!/usr/bin/env bash
# ETag of a 1 GiB file against sha1sum of the same file, side by side in one
# hyperfine run (the file is in the page cache for both; warm-up runs first).
# Prints both medians and their ratio (sha1sum / ETag: above 1 means faster).
#   bench/etag.sh                 uses build/ostrelmgr (built by scripts/setup)
#   BUILD_DIR=dir bench/etag.sh   another Release build directory
#   SIZE_MIB=256 RUNS=5 bench/etag.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-10}
BIN=$(realpath "$BUILD_DIR/ostrelmgr")
[[ -x $BIN ]] || { echo "no $BIN: run scripts/setup first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine missing: run scripts/setup" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Random content, so that nothing can shortcut the hashing.
head -c "$((SIZE_MIB << 20))" /dev/urandom >"$tmp/data"
# ETag needs a loadable configuration; it never contacts the service.
printf '{"public_key":"k","private_key":"s","api_host":"127.0.0.1","proxy_host":"127.0.0.1"}' >"$tmp/config.cfg"

cd "$tmp"
hyperfine --style basic --warmup 2 --runs "$RUNS" --export-json "$tmp/r.json" \
  -n ETag "$BIN ETag --file data" \
  -n sha1sum "sha1sum data" >&2

etag=$(jq '.results[] | select(.command=="ETag") | .median' "$tmp/r.json")
sha=$(jq '.results[] | select(.command=="sha1sum") | .median' "$tmp/r.json")
awk -v e="$etag" -v s="$sha" -v mib="$SIZE_MIB" 'BEGIN {
  printf "%-10s %10s %10s\n", "", "median s", "GB/s"
  printf "%-10s %10.3f %10.2f\n", "ETag", e, mib * 1048576 / e / 1e9
  printf "%-10s %10.3f %10.2f\n", "sha1sum", s, mib * 1048576 / s / 1e9
  printf "ratio sha1sum/ETag (median): %.2f\n", s / e
}'
