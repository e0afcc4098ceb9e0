#!/usr/bin/env bash
# RestoreSnapshot beside MDownloadArchive --dir on many small files against
# the emulator on loopback, in files per second, with each run's peak
# memory: the same tree is stored once by Backup and once by Sync, then
# each round restores both into empty targets from a fresh restore state,
# taking turns at going first. The figures are medians.
#
#   bench/restore_snapshot.sh            10,000 files of 1 KiB, 3 rounds
#   N=2000 ROUNDS=5 bench/restore_snapshot.sh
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

emu_start "$tmp/emu"
export HOME="$tmp/home"
mkdir -p "$HOME"
"$BIN" --config "$tmp/config.cfg" CreateVault --vault bench >/dev/null
"$BIN" --config "$tmp/config.cfg" -q Backup --vault bench --dir "$tmp/data" --nobar
"$BIN" --config "$tmp/config.cfg" -q Sync --vault bench --dir "$tmp/data" --trimpath "$tmp/data/" \
  --prefix mirror/ --nobar

# One restore into an empty target from a fresh restore state: its rate
# appended to the array named $1, its peak RSS (KiB) to the one named $2.
restore() {
  local -n rates=$1 peaks=$2
  shift 2
  rm -rf "$tmp/target" "$HOME/.ostrel/restore"
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$tmp/rss" "$BIN" --config "$tmp/config.cfg" -q "$@" --dir "$tmp/target"
  t1=$(now)
  [ "$(find "$tmp/target" -type f | wc -l)" -eq "$N" ] || { echo "$1 restored no $N files"; exit 1; }
  rates+=("$(rate "$t0" "$t1")")
  peaks+=("$(cat "$tmp/rss")")
}
run_snapshot() { restore snap snap_rss RestoreSnapshot --vault bench --snapshot latest; }
run_mdownload() { restore mdl mdl_rss MDownloadArchive --vault bench --prefix mirror/ --nobar; }

snap=() snap_rss=() mdl=() mdl_rss=() ratio=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then run_mdownload; run_snapshot; else run_snapshot; run_mdownload; fi
  ratio+=("$(awk -v a="${snap[-1]}" -v b="${mdl[-1]}" 'BEGIN { printf "%.2f", a / b }')")
  echo "round $r: MDownloadArchive --dir ${mdl[-1]} files/s, RestoreSnapshot ${snap[-1]} files/s (${ratio[-1]}x)"
done
echo "MDownloadArchive --dir of $N x $SIZE B: $(median "${mdl[@]}") files/s, peak RSS $(median "${mdl_rss[@]}") KiB"
echo "RestoreSnapshot of $N x $SIZE B:        $(median "${snap[@]}") files/s, peak RSS $(median "${snap_rss[@]}") KiB (median of the rounds' ratios: $(median "${ratio[@]}")x)"
