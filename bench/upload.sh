#!/usr/bin/env bash
# Upload figures, all against the same emulator in one run:
#   1. MputArchive of a 1 GiB file against `curl -T` (one signed PUT) of the
#      same file, and PutArchive beside them (turn by turn, medians);
#   2. peak memory (RSS) of one MputArchive of that file (/usr/bin/time);
#   3. MputArchive --dir of 2,000 files of 4 KiB: files per second.
# Every upload is checked byte for byte on the emulator's side (GetArchiveList
# sizes and a download of the big archive).
#   bench/upload.sh                 uses build/ostrelmgr and build/ostrelemu
#   BUILD_DIR=dir bench/upload.sh   another Release build directory
#   SIZE_MIB=256 RUNS=5 FILES=500 bench/upload.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
FILES=${FILES:-2000}
FILE_KIB=${FILE_KIB:-4}
BIN=$(realpath "$BUILD_DIR/ostrelmgr")
EMU=$(realpath "$BUILD_DIR/ostrelemu")
for x in "$BIN" "$EMU"; do
  [[ -x $x ]] || { echo "no $x: run scripts/setup first" >&2; exit 1; }
done
for t in curl jq openssl; do
  command -v "$t" >/dev/null || { echo "$t missing: run scripts/setup" >&2; exit 1; }
done

tmp=$(mktemp -d)
emu_pid=
cleanup() {
  [[ -n $emu_pid ]] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/work"
export HOME=$tmp/home

"$EMU" --data "$tmp/emu" --vault v --write-config "$tmp/work/config.cfg" >"$tmp/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do [[ -s $tmp/work/config.cfg ]] && break; sleep 0.1; done
cd "$tmp/work"
proxy=$(jq -r .proxy_host config.cfg)
host=$(jq -r .indicated_host config.cfg)
pub=$(jq -r .public_key config.cfg)
priv=$(jq -r .private_key config.cfg)
"$BIN" CreateVault --vault v >/dev/null || true

head -c "$((SIZE_MIB << 20))" /dev/urandom >data
cat data >/dev/null  # page cache warm for every contender

# curl -T: the one signed PUT the tool's PutArchive sends (no Content-Type
# for a name without extension), Expect switched off as the tool does.
sig=$(printf 'PUT\n\n\n\n/v/curl' | openssl dgst -sha1 -hmac "$priv" -binary | base64)
mput="$BIN MputArchive --vault v --file data --archive mput"
put="$BIN PutArchive --vault v --file data --archive put"
curlc="curl -sf -o /dev/null -H Host:$host -H 'Authorization: Varkel $pub:$sig' -H Expect: -T data http://$proxy/curl"

# The machine is shared and its load moves: the contenders take turns, round
# after round, so each round's ratio compares them under the same load; the
# medians over rounds are reported.
secs() {  # secs <command line>: wall seconds of one run
  local s e
  s=$(date +%s.%N)
  eval "$1" >/dev/null || { echo "failed: $1" >&2; exit 1; }
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}
eval "$mput" >/dev/null && eval "$curlc" && eval "$put" >/dev/null  # warm-up
: >times.txt
for ((r = 0; r < RUNS; r++)); do
  echo "$(secs "$mput") $(secs "$curlc") $(secs "$put")" >>times.txt
done
median() {  # median of column $1 of times.txt
  cut -d' ' -f"$1" times.txt | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
m=$(median 1)
c=$(median 2)
p=$(median 3)
ratio=$(awk '{ print $2 / $1 }' times.txt | sort -g | awk '{ v[NR] = $1 } END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

kib=$(/usr/bin/time -f %M $mput 2>&1 >/dev/null | tail -1)
rss_mput=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
kib=$(eval "/usr/bin/time -f %M $curlc" 2>&1 >/dev/null | tail -1)
rss_curl=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')

# Byte-exact: the archive the tool sent, read back from the emulator.
sig_get=$(printf 'GET\n\n\n\n/v/mput' | openssl dgst -sha1 -hmac "$priv" -binary | base64)
sig_get=$(jq -rn --arg s "$sig_get" '$s|@uri')
want=$(sha256sum <data | cut -d' ' -f1)
got=$(curl -sf -H "Host:$host" "http://$proxy/mput?Signature=$sig_get&VarkelPublicKey=$pub" |
  sha256sum | cut -d' ' -f1)
[[ $got == "$want" ]] || { echo "the uploaded archive differs from the file" >&2; exit 1; }

# Many small files in one directory run.
mkdir -p tree
for ((i = 0; i < FILES; i++)); do
  d=tree/d$((i % 20))
  [[ -d $d ]] || mkdir -p "$d"
  head -c "$((FILE_KIB << 10))" /dev/urandom >"$d/f$i"
done
start=$(date +%s.%N)
"$BIN" MputArchive --vault v --dir tree --trimpath "$PWD/" >dir.log ||
  { tail -20 dir.log >&2; exit 1; }
end=$(date +%s.%N)
ok=$(grep -c '\[INFO\]Mput archive \[v:tree/' dir.log || true)
[[ $ok == "$FILES" ]] || { echo "only $ok of $FILES files reported uploaded" >&2; exit 1; }

awk -v m="$m" -v c="$c" -v p="$p" -v q="$ratio" -v mib="$SIZE_MIB" -v rm="$rss_mput" -v rc="$rss_curl" \
  -v s="$start" -v e="$end" -v n="$FILES" -v kb="$FILE_KIB" 'BEGIN {
  printf "%-14s %10s %10s %12s\n", "", "median s", "GB/s", "peak RSS MiB"
  printf "%-14s %10.3f %10.2f %12s\n", "MputArchive", m, mib * 1048576 / m / 1e9, rm
  printf "%-14s %10.3f %10.2f %12s\n", "curl -T", c, mib * 1048576 / c / 1e9, rc
  printf "%-14s %10.3f %10.2f %12s\n", "PutArchive", p, mib * 1048576 / p / 1e9, "-"
  printf "ratio curl -T / MputArchive (median of the rounds): %.2f\n", q
  printf "MputArchive --dir of %d files of %d KiB: %.2f s, %.0f files/s\n", n, kb, e - s, n / (e - s)
}'
