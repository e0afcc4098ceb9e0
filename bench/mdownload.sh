#!/usr/bin/env bash
# MDownloadArchive of a 1 GiB archive against aria2c -x5 -s5 -k4M and curl,
# all three from the same emulator in one hyperfine run (each run starts
# with the output file removed), then the peak memory (RSS) of one run of
# each via /usr/bin/time, and a checksum check of every download.
#   bench/mdownload.sh                 uses build/ostrelmgr and build/ostrelemu
#   BUILD_DIR=dir bench/mdownload.sh   another Release build directory
#   SIZE_MIB=256 RUNS=5 THREADS=5 bench/mdownload.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
THREADS=${THREADS:-5}
BIN=$(realpath "$BUILD_DIR/ostrelmgr")
EMU=$(realpath "$BUILD_DIR/ostrelemu")
for x in "$BIN" "$EMU"; do
  [[ -x $x ]] || { echo "no $x: run scripts/setup first" >&2; exit 1; }
done
for t in hyperfine aria2c curl jq openssl; do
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

# Random content, uploaded once with a single PUT.
head -c "$((SIZE_MIB << 20))" /dev/urandom >data
"$BIN" CreateVault --vault v >/dev/null
"$BIN" PutArchive --vault v --file data --archive big >put.log || { cat put.log >&2; exit 1; }

# The signed URL the peers fetch: the same signature the tool sends.
sig=$(printf 'GET\n\n\n\n/v/big' | openssl dgst -sha1 -hmac "$priv" -binary | base64)
sig=$(jq -rn --arg s "$sig" '$s|@uri')
url="http://$proxy/big?Signature=$sig&VarkelPublicKey=$pub"

mdl="$BIN MDownloadArchive --vault v --archive big --saveas out.bin --threads $THREADS"
aria="aria2c -q -x5 -s5 -k4M --header=Host:$host --allow-overwrite=true --auto-file-renaming=false -d . -o aria.bin '$url'"
curlc="curl -sf -H Host:$host -o curl.bin '$url'"

hyperfine --style basic --warmup 1 --runs "$RUNS" --export-json r.json \
  --prepare 'rm -f out.bin aria.bin curl.bin' \
  -n MDownloadArchive "$mdl" \
  -n aria2c "$aria" \
  -n curl "$curlc" >&2

# Peak memory of one more run of each, and the checksum of what it wrote.
want=$(sha256sum <data | cut -d' ' -f1)
rss() {  # rss <output file> <command line>: peak RSS in MiB
  rm -f "$1"
  local kib
  kib=$(eval "/usr/bin/time -f %M $2" 2>&1 >/dev/null | tail -1)
  [[ $(sha256sum <"$1" | cut -d' ' -f1) == "$want" ]] || { echo "checksum of $1 differs" >&2; exit 1; }
  awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }'
}
rss_mdl=$(rss out.bin "$mdl")
rss_aria=$(rss aria.bin "$aria")
rss_curl=$(rss curl.bin "$curlc")

m=$(jq '.results[] | select(.command=="MDownloadArchive") | .median' r.json)
a=$(jq '.results[] | select(.command=="aria2c") | .median' r.json)
c=$(jq '.results[] | select(.command=="curl") | .median' r.json)
awk -v m="$m" -v a="$a" -v c="$c" -v mib="$SIZE_MIB" \
  -v rm="$rss_mdl" -v ra="$rss_aria" -v rc="$rss_curl" 'BEGIN {
  printf "%-18s %10s %10s %12s\n", "", "median s", "GB/s", "peak RSS MiB"
  printf "%-18s %10.3f %10.2f %12s\n", "MDownloadArchive", m, mib * 1048576 / m / 1e9, rm
  printf "%-18s %10.3f %10.2f %12s\n", "aria2c -x5 -s5", a, mib * 1048576 / a / 1e9, ra
  printf "%-18s %10.3f %10.2f %12s\n", "curl", c, mib * 1048576 / c / 1e9, rc
  printf "ratio aria2c/MDownloadArchive (median): %.2f\n", a / m
  printf "ratio curl/MDownloadArchive (median): %.2f\n", c / m
}'
