#!/usr/bin/env bash
# Encrypted Backup beside plain Backup of large files against the emulator
# on loopback, in MB/s: the first Backup of the tree (every content sent,
# sealed block by block for the encrypted one) and a second Backup of the
# unchanged tree (nothing sent, one manifest). Each round starts from a
# fresh HOME and a fresh emulator; the two take turns going first; the
# figures are medians.
#
#   bench/encrypted_backup.sh                 4 files of 256 MiB, 3 rounds
#   FILES=2 MIB=128 ROUNDS=5 bench/encrypted_backup.sh
#
# BUILD_DIR (default build-bench) is configured Release and built here.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
FILES=${FILES:-4}
MIB=${MIB:-256}
ROUNDS=${ROUNDS:-3}
BUILD=${BUILD_DIR:-$ROOT/build-bench}

. bench/lib.sh
bench_build --configure
bench_tmp

mkdir -p "$tmp/data"
for i in $(seq "$FILES"); do head -c $((MIB << 20)) /dev/urandom >"$tmp/data/f$i"; done
printf '%s\n' 'bench pass phrase' >"$tmp/pw" && chmod 600 "$tmp/pw"
sleep 2  # a file's ETag is kept between runs once its last change has settled
BYTES=$((FILES * (MIB << 20)))

start_emulator() { emu_fresh "$tmp/emu"; }
stop_emulator() { emu_stop; rm -rf "$tmp/emu" "$tmp/home"; }

mbs() { awk -v n="$BYTES" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", n / (b - a) / 1e6 }'; }

# run NAME EXTRA...: the first and the second Backup, their MB/s into
# first_NAME and again_NAME.
run() {
  local name=$1
  shift
  start_emulator
  export HOME="$tmp/home"
  mkdir -p "$HOME"
  local t0 t1 t2
  t0=$(now)
  "$BIN" --config "$tmp/config.cfg" Backup --vault bench --dir "$tmp/data" --nobar "$@" >"$tmp/first.log"
  t1=$(now)
  "$BIN" --config "$tmp/config.cfg" Backup --vault bench --dir "$tmp/data" --nobar "$@" >"$tmp/again.log"
  t2=$(now)
  grep -q "backup: $FILES new contents sent" "$tmp/first.log" || { echo "$name: first backup:"; grep backup: "$tmp/first.log"; exit 1; }
  grep -q "backup: 0 new contents sent" "$tmp/again.log" || { echo "$name: second backup sent data"; exit 1; }
  stop_emulator
  eval "first_$name+=(\"$(mbs "$t0" "$t1")\")"
  eval "again_$name+=(\"$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')\")"
}

first_plain=() again_plain=() first_enc=() again_enc=() ratio=()
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then run plain; run enc --encrypt --password-file "$tmp/pw"
  else run enc --encrypt --password-file "$tmp/pw"; run plain; fi
  ratio+=("$(awk -v e="${first_enc[-1]}" -v p="${first_plain[-1]}" 'BEGIN { printf "%.2f", e / p }')")
  echo "round $r: plain ${first_plain[-1]} MB/s, encrypted ${first_enc[-1]} MB/s (${ratio[-1]}x); second run plain ${again_plain[-1]} s, encrypted ${again_enc[-1]} s"
done
echo "first Backup of $FILES x $MIB MiB, plain:      $(median "${first_plain[@]}") MB/s"
echo "first Backup of $FILES x $MIB MiB, encrypted:  $(median "${first_enc[@]}") MB/s (median ratio $(median "${ratio[@]}")x)"
echo "second Backup, unchanged: plain $(median "${again_plain[@]}") s, encrypted $(median "${again_enc[@]}") s"
