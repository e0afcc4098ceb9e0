#!/usr/bin/env bash
# One tree synced by four shards at once (GNU parallel -j4, each run
# --shard K/4) against one Sync of the whole tree, over the wide-area
# profile: an emulator with --latency 20 --conn-rate 12500000 --link-rate
# 50000000 (20 ms, 100 Mbit/s a connection, 400 Mbit/s in all). Prints both
# times, the speed-up, and whether the two name spaces of the vault hold the
# same names and contents afterwards.
#
#   bench/shards.sh                 20,000 files of 1 KiB
#   N=2000 SIZE=16384 bench/shards.sh
#
# BUILD_DIR (default build) holds a Release build of ostrelmgr and ostrelemu.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
N=${N:-20000}
SIZE=${SIZE:-1024}
BUILD=${BUILD_DIR:-$ROOT/build}
LATENCY=${LATENCY:-20}
CONN_RATE=${CONN_RATE:-12500000}
LINK_RATE=${LINK_RATE:-50000000}
command -v parallel >/dev/null || { echo "GNU parallel is needed (scripts/setup installs it)"; exit 1; }

. bench/lib.sh
bench_build
bench_tmp
make_tree
emu_start "$tmp/emu" --latency "$LATENCY" --conn-rate "$CONN_RATE" --link-rate "$LINK_RATE"
export HOME="$tmp/home"
M=("$BIN" --config "$tmp/config.cfg" -q)
"${M[@]}" CreateVault --vault bench >/dev/null
SYNC=("${M[@]}" Sync --vault bench --dir "$tmp/data" --trimpath "$tmp/data/" --nobar)

t0=$(now)
"${SYNC[@]}" --prefix one/ >"$tmp/one.log"
t1=$(now)
parallel -j4 --halt now,fail=1 "${SYNC[@]}" --prefix four/ --shard {}/4 ::: 0 1 2 3 >"$tmp/four.log"
t2=$(now)

# Names and contents of each name space, the prefix left out.
listing() {
  local marker="" out
  while :; do
    out=$("${M[@]}" GetArchiveList --vault bench --prefix "$1" --limit 5000 --marker "$marker" --json)
    jq -r --arg p "$1" 'select(.key != null) | "\(.key | ltrimstr($p)) \(.hash)"' <<<"$out"
    marker=$(jq -r 'select(.next_marker != null) | .next_marker' <<<"$out")
    [ -n "$marker" ] || break
  done | sort
}
same=no
if cmp -s <(listing one/) <(listing four/) && [ "$(listing one/ | wc -l)" -eq "$N" ]; then same=yes; fi
one=$(echo "$t1 - $t0" | bc -l)
four=$(echo "$t2 - $t1" | bc -l)
printf 'files %d of %d bytes, latency %d ms, %d B/s a connection, %d B/s in all\n' \
  "$N" "$SIZE" "$LATENCY" "$CONN_RATE" "$LINK_RATE"
printf 'one Sync          %8.1f s\n' "$one"
printf 'four shards (-j4) %8.1f s\n' "$four"
printf 'speed-up          %8.2fx\n' "$(echo "$one / $four" | bc -l)"
printf 'same vault        %8s\n' "$same"
