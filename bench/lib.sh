# The set-up the many-files benchmarks share, sourced by bench/*.sh after
# `set -euo pipefail` and `cd` to the repository root; each script keeps its
# own sizes, rounds and figures.
#
#   bench_build [--configure]  builds ostrelmgr and ostrelemu in $BUILD
#                              (configured Release first with --configure);
#                              sets BIN and EMU
#   bench_tmp                  a fresh $tmp, removed on exit with the
#                              emulator still running, if any
#   make_tree                  $tmp/data: N files of SIZE random bytes,
#                              100 to a directory (d000/f000000 ...)
#   emu_start DATA [ARG...]    an emulator on DATA writing $tmp/config.cfg;
#                              sets emu_pid
#   emu_fresh DATA             emu_start, then an empty vault "bench"
#   emu_stop                   stops the emulator emu_start started
#   now, rate T0 T1, median V... the clock, N files over T1-T0 a second,
#                              the median of the values

bench_build() {
  if [ "${1:-}" = --configure ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" -j2 --target ostrelmgr ostrelemu >/dev/null
  BIN="$BUILD/ostrelmgr"
  EMU="$BUILD/ostrelemu"
}

bench_cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
bench_tmp() {
  tmp=$(mktemp -d)
  emu_pid=
  trap bench_cleanup EXIT
}

make_tree() {
  mkdir -p "$tmp/data"
  head -c $((N * SIZE)) /dev/urandom >"$tmp/all"
  (cd "$tmp/data" && split -b "$SIZE" -a 6 -d ../all f)
  rm "$tmp/all"
  # One mv a directory: a process per file would take longer than the runs.
  (cd "$tmp/data" && for ((d = 0; d * 100 < N; d++)); do
    dir=$(printf 'd%03d' "$d")
    mkdir -p "$dir"
    printf 'f%06d\n' $(seq $((d * 100)) $((d * 100 + 99 < N - 1 ? d * 100 + 99 : N - 1))) |
      xargs mv -t "$dir"
  done)
}

emu_start() {
  local dir=$1
  shift
  rm -f "$tmp/config.cfg"
  "$EMU" --data "$dir" --vault bench --write-config "$tmp/config.cfg" "$@" >"$tmp/emu.log" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do [ -f "$tmp/config.cfg" ] && break; sleep 0.05; done
  [ -f "$tmp/config.cfg" ] || { echo "emulator did not start:"; cat "$tmp/emu.log"; exit 1; }
}
emu_fresh() {
  emu_start "$1"
  HOME="$tmp/home0" "$BIN" --config "$tmp/config.cfg" CreateVault --vault bench >/dev/null
}
emu_stop() {
  kill "$emu_pid" 2>/dev/null || true
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=
}

now() { date +%s.%N; }
rate() { awk -v n="$N" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", n / (b - a) }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
