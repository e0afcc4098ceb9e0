#!/usr/bin/env bash
# How time and peak memory grow with the number of files: for each N given,
# a tree of N files of 0 to 100 bytes (100 to a directory) against a fresh
# emulator with its storage on disk, then
#   first Sync        every file sent
#   re-Sync           nothing changed: every file walked and checked
#   restore           MDownloadArchive --dir of the whole tree
#   GetArchiveList    every archive of the vault, 9,999 a call, each call
#                     going on from the last one's next_marker
# each with its wall time and peak RSS (/usr/bin/time). The rows should grow
# linearly in time and not at all in memory.
#
#   bench/scale.sh                 10000 100000
#   bench/scale.sh 10000 100000 1000000
#
# BUILD_DIR (default build/) holds a Release ostrelmgr and ostrelemu
# (scripts/setup). TMPDIR names where the trees and the storage go (about
# 6 KiB of disk a file, three times over).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
BIN=$(realpath "$BUILD/ostrelmgr")
EMU=$(realpath "$BUILD/ostrelemu")
[[ -x $BIN && -x $EMU && -x /usr/bin/time ]] || { echo "bench/scale.sh: run scripts/setup first" >&2; exit 1; }
sizes=("$@")
((${#sizes[@]})) || sizes=(10000 100000)

tmp=$(mktemp -d "${TMPDIR:-/var/tmp}/ostrel-scale.XXXXXX")
emu_pid=
cleanup() {
  [[ -n $emu_pid ]] && { kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# N files of 0 to 100 bytes, 100 to a directory, made by one process.
make_tree() {
  perl -e '
    my ($root, $n) = @ARGV; srand(7);
    for my $i (0 .. $n - 1) {
      my $d = sprintf("%s/d%05d", $root, int($i / 100));
      mkdir $d if $i % 100 == 0;
      open(my $f, ">", sprintf("%s/f%07d", $d, $i)) or die "$d: $!";
      print $f join("", map { chr(97 + int(rand(26))) } 1 .. int(rand(101)));
      close $f;
    }' "$1" "$2"
}

# Runs a command and prints "seconds MiB" of it (wall time, peak RSS).
measure() {
  local out=$tmp/time.out
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>"$tmp/err" || {
    echo "bench/scale.sh: failed: $*" >&2; tail -5 "$tmp/err" >&2; exit 1; }
  awk '{ printf "%7.1f s %7.1f MiB", $1, $2 / 1024 }' "$out"
}

# The whole listing, a call at a time: "seconds MiB" (the sum of the calls'
# times, the largest peak RSS of one call).
list_all() {
  local marker="" total=0 peak=0 out=$tmp/list.json t
  while :; do
    /usr/bin/time -f '%e %M' -o "$tmp/time.out" "$BIN" "${C[@]}" GetArchiveList --vault v \
      --limit 9999 --marker "$marker" --json >"$out" 2>"$tmp/err" || {
      echo "bench/scale.sh: GetArchiveList failed" >&2; tail -5 "$tmp/err" >&2; exit 1; }
    read -r t m <"$tmp/time.out"
    total=$(echo "$total + $t" | bc)
    ((m > peak)) && peak=$m
    marker=$(tail -1 "$out" | jq -r .next_marker)
    [[ -z $marker ]] && break
  done
  awk -v t="$total" -v m="$peak" 'BEGIN { printf "%7.1f s %7.1f MiB", t, m / 1024 }'
}

printf '%-9s  %-22s  %-22s  %-22s  %-22s\n' files "first Sync" re-Sync restore GetArchiveList
for n in "${sizes[@]}"; do
  run=$tmp/run$n
  mkdir -p "$run/tree" "$run/home"
  make_tree "$run/tree" "$n"
  "$EMU" --data "$run/emu" --vault v --write-config "$run/config.cfg" >"$run/emu.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do [[ -s $run/config.cfg ]] && break; sleep 0.05; done
  [[ -s $run/config.cfg ]] || { echo "bench/scale.sh: the emulator did not start" >&2; cat "$run/emu.log" >&2; exit 1; }
  export HOME=$run/home
  C=(--config "$run/config.cfg")
  "$BIN" "${C[@]}" CreateVault --vault v >/dev/null
  first=$(measure "$BIN" "${C[@]}" Sync --vault v --dir "$run/tree" --trimpath "$run/tree/" --prefix t/ --nobar)
  again=$(measure "$BIN" "${C[@]}" Sync --vault v --dir "$run/tree" --trimpath "$run/tree/" --prefix t/ --nobar)
  restore=$(measure "$BIN" "${C[@]}" MDownloadArchive --vault v --dir "$run/restored" --prefix t/ --nobar)
  list=$(list_all)
  diff -r "$run/tree" "$run/restored" >/dev/null || { echo "bench/scale.sh: the restored tree differs" >&2; exit 1; }
  printf '%-9s  %-22s  %-22s  %-22s  %-22s\n' "$n" "$first" "$again" "$restore" "$list"
  kill "$emu_pid"; wait "$emu_pid" 2>/dev/null || true; emu_pid=
  rm -rf "$run"
done
