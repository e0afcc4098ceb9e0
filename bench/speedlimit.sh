#!/usr/bin/env bash
# --speedlimit held for a whole run: the rate each command reaches with
# --speedlimit LIMIT over one large file and over a tree of many files, sent
# by many threads at once, against the emulator on loopback (which alone
# runs hundreds of MB/s, so the limit is all that sets the pace). Each row is
# one run: bytes moved / wall time, and how far that is from the limit; the
# limit holds when the rate stays within 10% of it (startup, the multipart
# init and finish and the last block's tail make a run a little slower).
#
#   bench/speedlimit.sh                 2 MiB/s, a 64 MiB file, 200 files of 128 KiB
#   LIMIT=1048576 SIZE_MIB=16 FILES=50 bench/speedlimit.sh
#
# BUILD_DIR (default build) holds a Release ostrelmgr and ostrelemu.
set -euo pipefail
cd "$(dirname "$0")/.."
LIMIT=${LIMIT:-2097152}
SIZE_MIB=${SIZE_MIB:-64}
FILES=${FILES:-200}
FILE_KIB=${FILE_KIB:-128}
BUILD=${BUILD_DIR:-build}
BIN=$(realpath "$BUILD/ostrelmgr")
EMU=$(realpath "$BUILD/ostrelemu")
[[ -x $BIN && -x $EMU ]] || { echo "bench/speedlimit.sh: no ostrelmgr/ostrelemu in $BUILD" >&2; exit 1; }

tmp=$(mktemp -d)
emu_pid=
cleanup() {
  if [[ -n $emu_pid ]]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$EMU" --data "$tmp/emu" --vault bench --write-config "$tmp/config.cfg" >"$tmp/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do [[ -s $tmp/config.cfg ]] && break; sleep 0.05; done
[[ -s $tmp/config.cfg ]] || { cat "$tmp/emu.log" >&2; exit 1; }
chmod 600 "$tmp/config.cfg"
HOME=$tmp "$BIN" --config "$tmp/config.cfg" CreateVault --vault bench >"$tmp/create.log" 2>&1 ||
  { cat "$tmp/create.log" >&2; exit 1; }

mkdir -p "$tmp/one" "$tmp/tree"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$tmp/one/big.bin"
for i in $(seq -w 1 "$FILES"); do head -c $((FILE_KIB << 10)) /dev/urandom >"$tmp/tree/f$i.bin"; done
big_bytes=$((SIZE_MIB << 20))
tree_bytes=$((FILES * FILE_KIB << 10))

printf '%-18s %-22s %10s %10s %8s\n' command data seconds "KiB/s" "vs limit"
row() { # row NAME DATA BYTES -- command...
  local name=$1 data=$2 bytes=$3
  shift 4
  local home
  home=$(mktemp -d "$tmp/home.XXXX")
  local t0 t1
  t0=$(date +%s.%N)
  if ! HOME=$home "$BIN" --config "$tmp/config.cfg" "$@" >"$tmp/out.log" 2>&1; then
    echo "bench/speedlimit.sh: $name on $data failed:" >&2
    tail -20 "$tmp/out.log" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  awk -v n="$name" -v d="$data" -v b="$bytes" -v t0="$t0" -v t1="$t1" -v l="$LIMIT" 'BEGIN {
    s = t1 - t0; r = b / s
    printf "%-18s %-22s %10.2f %10.1f %+7.1f%%\n", n, d, s, r / 1024, (r / l - 1) * 100 }'
}

big="${SIZE_MIB} MiB file"
tree="$FILES files of ${FILE_KIB} KiB"
row PutArchive "$big" "$big_bytes" -- PutArchive --vault bench --dir "$tmp/one" --prefix p1/ --speedlimit "$LIMIT" --nobar
row PutArchive "$tree" "$tree_bytes" -- PutArchive --vault bench --dir "$tmp/tree" --prefix p2/ --speedlimit "$LIMIT" --nobar
row MputArchive "$big" "$big_bytes" -- MputArchive --vault bench --dir "$tmp/one" --prefix m1/ --speedlimit "$LIMIT" --nobar
row MputArchive "$tree" "$tree_bytes" -- MputArchive --vault bench --dir "$tmp/tree" --prefix m2/ --speedlimit "$LIMIT" --nobar
row Sync "$big" "$big_bytes" -- Sync --vault bench --dir "$tmp/one" --prefix s1/ --speedlimit "$LIMIT" --nobar
row Sync "$tree" "$tree_bytes" -- Sync --vault bench --dir "$tmp/tree" --prefix s2/ --speedlimit "$LIMIT" --nobar
row MDownloadArchive "$big" "$big_bytes" -- MDownloadArchive --vault bench --archive m1/big.bin --saveas "$tmp/down.bin" --speedlimit "$LIMIT"
cmp "$tmp/one/big.bin" "$tmp/down.bin"
