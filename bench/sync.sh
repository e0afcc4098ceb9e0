#!/usr/bin/env bash
# Sync of many small files against the emulator on loopback: files per second
# of a first sync (every file uploaded) and of a re-sync with nothing changed
# (every file walked, hashed and checked, nothing sent). Each round starts
# from a fresh HOME and a fresh emulator with an empty vault, so its first
# sync finds no index and no archive; the figure is the median of the rounds.
#
#   bench/sync.sh            10,000 files of 1 KiB, 3 rounds
#   N=2000 ROUNDS=5 bench/sync.sh
#
# BUILD_DIR (default build-bench) is configured Release and built here.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
N=${N:-10000}
SIZE=${SIZE:-1024}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD_DIR:-$ROOT/build-bench}

. bench/lib.sh
bench_build --configure
bench_tmp

make_tree

# A fresh emulator with an empty vault "bench"; sets emu_pid.
start_emulator() { emu_fresh "$tmp/emu$1"; }
stop_emulator() { emu_stop; rm -rf "$tmp/emu$1"; }

first=() again=()
for r in $(seq "$ROUNDS"); do
  start_emulator "$r"
  export HOME="$tmp/home$r"
  mkdir -p "$HOME"
  t0=$(now)
  "$BIN" --config "$tmp/config.cfg" Sync --vault bench --dir "$tmp/data" >"$tmp/first.log"
  t1=$(now)
  "$BIN" --config "$tmp/config.cfg" Sync --vault bench --dir "$tmp/data" >"$tmp/again.log"
  t2=$(now)
  grep -q "|$(printf '%10d' "$N")|         0|" "$tmp/first.log" || { echo "first sync did not send $N files:"; tail -5 "$tmp/first.log"; exit 1; }
  grep -q "|         0|         0|" "$tmp/again.log" || { echo "re-sync sent files:"; tail -5 "$tmp/again.log"; exit 1; }
  stop_emulator "$r"
  first+=("$(rate "$t0" "$t1")")
  again+=("$(rate "$t1" "$t2")")
  echo "round $r: first sync $(rate "$t0" "$t1") files/s, re-sync $(rate "$t1" "$t2") files/s"
done

printf '%-40s %12s %8s\n' "Sync, $N files of $SIZE B" "files/s" "goal"
printf '%-40s %12s %8s\n' "first sync (median of $ROUNDS)" "$(median "${first[@]}")" ">=1500"
printf '%-40s %12s %8s\n' "re-sync, nothing changed" "$(median "${again[@]}")" ">=30000"
