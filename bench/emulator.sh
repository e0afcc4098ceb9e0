#!/usr/bin/env bash
# Throughput of the local emulator on loopback, measured with the peers the
# tool is compared with: a 1 GiB archive uploaded by `curl -T` (one PUT) and
# downloaded by `curl` (to /dev/null and to a file) and by
# `aria2c -x5 -s5 -k4M` (five ranged connections, to a file). Each row is the
# median of RUNS runs (default 3), in MB/s, with the slowest and fastest run.
# The emulator must never be what limits the tool's own benchmarks: these are
# the ceilings its rows can reach.
#
#   bench/emulator.sh [--size MiB] [--runs N]
# BUILD_DIR (default build) names the build directory holding ostrelemu.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=1024
runs=3
while (($#)); do
  case $1 in
    --size) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/emulator.sh [--size MiB] [--runs N]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
[[ -x $build/ostrelemu ]] || scripts/setup ostrelemu >/dev/null
emu_bin=$(realpath "$build/ostrelemu")

work=$(mktemp -d)
# The emulator's storage goes to tmpfs when there is room: disk writeback
# throttling on a busy machine would otherwise set the upload figures (a
# plain dd to disk slows from 2 GB/s to 100 MB/s here when others write).
store=$work
if [[ -d /dev/shm && -w /dev/shm ]] &&
  (($(df -Pk /dev/shm | awk 'NR == 2 { print $4 }') > 3 * (size_mib << 10))); then
  store=$(mktemp -d /dev/shm/ostrelemu-bench.XXXXXX)
fi
emu_pid=
cleanup() {
  [[ -n $emu_pid ]] && kill "$emu_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work" "$store"
}
trap cleanup EXIT

"$emu_bin" --data "$store/emu" --vault bench --write-config "$work/config.cfg" >"$work/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do [[ -s $work/config.cfg ]] && break; sleep 0.05; done
[[ -s $work/config.cfg ]] || { cat "$work/emu.log" >&2; exit 1; }
field() { sed -n "s/.*\"$1\": *\"\\{0,1\\}\\([^\",]*\\)\"\\{0,1\\},\\{0,1\\}$/\\1/p" "$work/config.cfg"; }
pub=$(field public_key)
priv=$(field private_key)
api=$(field api_host)
proxy=$(field proxy_host)
host=$(field indicated_host)

# Signatures as the service checks them (computed here with openssl).
proxy_sig() { printf '%s\n\n%s\n\n%s' "$1" "$2" "$3" | openssl dgst -sha1 -hmac "$priv" -binary | base64; }
urlenc() { local s=$1; s=${s//+/%2B}; s=${s//\//%2F}; s=${s//=/%3D}; printf '%s' "$s"; }
api_sig() { printf '%s' "$1$priv" | sha1sum | cut -d' ' -f1; }

sig=$(api_sig "ActionCreateVaultPublicKey${pub}TypeVaultNamebench")
curl -sS -o /dev/null "http://$api/?Action=CreateVault&PublicKey=$pub&Signature=$sig&Type=&VaultName=bench"

data="$work/data.bin"
head -c $((size_mib << 20)) /dev/urandom >"$data"
bytes=$((size_mib << 20))
put_auth="Varkel $pub:$(proxy_sig PUT "" /bench/data.bin)"
get_url="http://$proxy/data.bin?Signature=$(urlenc "$(proxy_sig GET "" /bench/data.bin)")&VarkelPublicKey=$pub"

# CPU seconds the emulator has used so far (user + system).
emu_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$emu_pid/stat"; }

# Prints the median, slowest and fastest MB/s of `runs` runs of "$@", and the
# emulator's median CPU seconds per GiB moved (robust on a busy machine).
measure() {
  local label=$1; shift
  local rates=() cpus=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/out.bin"
    local t0 t1 c0 c1
    c0=$(emu_cpu)
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/err.txt" || { echo "$label failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
    t1=$(date +%s.%N)
    c1=$(emu_cpu)
    rates+=("$(echo "$bytes / ($t1 - $t0) / 1000000" | bc -l)")
    cpus+=("$(echo "($c1 - $c0) * 1073741824 / $bytes" | bc -l)")
  done
  local cpu
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | awk '{ c[NR] = $1 } END { printf "%.2f", c[int((NR + 1) / 2)] }')
  printf '%s\n' "${rates[@]}" | sort -g | awk -v l="$label" -v cpu="$cpu" '
    { r[NR] = $1 } END { printf "%-42s %6.0f MB/s  (%4.0f .. %4.0f)  %5s\n", l, r[int((NR + 1) / 2)], r[1], r[NR], cpu }'
}

echo "emulator throughput, ${size_mib} MiB archive, median of $runs runs, storage in $store"
printf '%-42s %11s  %13s  %5s\n' "" "rate" "(min .. max)" "emulator CPU s/GiB"
measure "upload: curl -T (one PUT)" \
  curl -sS -f -T "$data" -H "Host: $host" -H "Authorization: $put_auth" -H "Expect:" \
  -H "Content-Type:" -o /dev/null "http://$proxy/data.bin"
measure "download: curl to /dev/null" curl -sS -f -H "Host: $host" -o /dev/null "$get_url"
measure "download: curl to a file" curl -sS -f -H "Host: $host" -o "$work/out.bin" "$get_url"
measure "download: aria2c -x5 -s5 -k4M to a file" \
  aria2c -q -x5 -s5 -k4M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
  --header="Host: $host" -d "$work" -o out.bin "$get_url"
if cmp -s "$data" "$work/out.bin"; then echo "downloaded copy identical to the upload"; else
  echo "downloaded copy differs from the upload" >&2; exit 1; fi
