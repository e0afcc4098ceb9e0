#!/usr/bin/env bash
# Backup beside Sync on many small files against the emulator on loopback,
# in files per second: the first Backup of a tree beside the first Sync of
# the same tree (every file sent), and a second Backup of the unchanged tree
# (every file walked, its ETag taken from the cache, nothing sent, one
# manifest written). Each round starts from a fresh HOME and a fresh
# emulator; the contenders take turns in a round; the figures are medians.
#
#   bench/backup.sh            10,000 files of 1 KiB, 3 rounds
#   N=2000 ROUNDS=5 bench/backup.sh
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
# A file's ETag is kept between runs once its last change has settled.
sleep 2

start_emulator() { emu_fresh "$tmp/emu$1"; }
stop_emulator() { emu_stop; rm -rf "$tmp/emu$1"; }

run_sync() {
  start_emulator "s$1"
  export HOME="$tmp/homes$1"
  mkdir -p "$HOME"
  local t0 t1
  t0=$(now)
  "$BIN" --config "$tmp/config.cfg" Sync --vault bench --dir "$tmp/data" --nobar >"$tmp/sync.log"
  t1=$(now)
  grep -q "|$(printf '%10d' "$N")|         0|" "$tmp/sync.log" || { echo "sync did not send $N files:"; tail -5 "$tmp/sync.log"; exit 1; }
  stop_emulator "s$1"
  sync+=("$(rate "$t0" "$t1")")
}
run_backup() {
  start_emulator "b$1"
  export HOME="$tmp/homeb$1"
  mkdir -p "$HOME"
  local t0 t1 t2
  t0=$(now)
  "$BIN" --config "$tmp/config.cfg" Backup --vault bench --dir "$tmp/data" --nobar >"$tmp/first.log"
  t1=$(now)
  "$BIN" --config "$tmp/config.cfg" Backup --vault bench --dir "$tmp/data" --nobar >"$tmp/again.log"
  t2=$(now)
  grep -q "backup: $N new contents sent" "$tmp/first.log" || { echo "first backup did not send $N contents:"; grep backup: "$tmp/first.log"; exit 1; }
  grep -q "0 files read, $N unchanged" "$tmp/again.log" || { echo "second backup read files:"; grep backup: "$tmp/again.log"; exit 1; }
  grep -q "backup: 0 new contents sent" "$tmp/again.log" || { echo "second backup sent data:"; grep backup: "$tmp/again.log"; exit 1; }
  stop_emulator "b$1"
  first+=("$(rate "$t0" "$t1")")
  again+=("$(rate "$t1" "$t2")")
}

# The two take turns going first, so that neither always follows the
# other's clean-up of 10,000 stored archives.
sync=() first=() again=() ratio=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then run_sync "$r"; run_backup "$r"; else run_backup "$r"; run_sync "$r"; fi
  ratio+=("$(awk -v f="${first[-1]}" -v s="${sync[-1]}" 'BEGIN { printf "%.2f", f / s }')")
  echo "round $r: first Sync ${sync[-1]} files/s, first Backup ${first[-1]} files/s (${ratio[-1]}x), second Backup ${again[-1]} files/s"
done
s=$(median "${sync[@]}") f=$(median "${first[@]}") a=$(median "${again[@]}") q=$(median "${ratio[@]}")
echo "first Sync of $N x $SIZE B:      $s files/s"
echo "first Backup of $N x $SIZE B:    $f files/s (median of the rounds' ratios: ${q}x the first Sync)"
echo "second Backup, unchanged tree:   $a files/s"
