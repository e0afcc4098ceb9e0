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

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target ostrelmgr ostrelemu >/dev/null
BIN="$BUILD/ostrelmgr"
EMU="$BUILD/ostrelemu"

tmp=$(mktemp -d)
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The tree: N files of SIZE random bytes, 100 to a directory.
mkdir -p "$tmp/data"
head -c $((N * SIZE)) /dev/urandom >"$tmp/all"
(cd "$tmp/data" && split -b "$SIZE" -a 6 -d ../all f)
rm "$tmp/all"
(cd "$tmp/data" && i=0 && for f in f*; do
  d=$(printf 'd%03d' $((i / 100)))
  mkdir -p "$d" && mv "$f" "$d/"
  i=$((i + 1))
done)

# A fresh emulator with an empty vault "bench"; sets emu_pid.
start_emulator() {
  local dir="$tmp/emu$1"
  rm -f "$tmp/config.cfg"
  "$EMU" --data "$dir" --vault bench --write-config "$tmp/config.cfg" >"$tmp/emu.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do [ -f "$tmp/config.cfg" ] && break; sleep 0.05; done
  [ -f "$tmp/config.cfg" ] || { echo "emulator did not start:"; cat "$tmp/emu.log"; exit 1; }
  HOME="$tmp/home0" "$BIN" --config "$tmp/config.cfg" CreateVault --vault bench >/dev/null
}
stop_emulator() {
  kill "$emu_pid" 2>/dev/null || true
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=
  rm -rf "$tmp/emu$1"
}

now() { date +%s.%N; }
rate() { awk -v n="$N" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", n / (b - a) }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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
