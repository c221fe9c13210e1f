#!/bin/bash
# Builds the fuzz targets with clang in their own build directory and runs each for the given
# number of seconds (default 20) on a copy of its seed corpus. The targets are independent
# single-process runs, so as many run at once as there are cores.
set -eu
seconds=${1:-${FUZZ_SECONDS:-20}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
src=${FUZZ_SOURCE_DIR:-$root}
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNHOLT_FUZZ=ON -DVARNHOLT_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
mapfile -t binaries < <(find "$build/tests/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fuzz_one BINARY: runs one target; its log and verdict stay in $work for the report below.
fuzz_one() {
  local binary=$1 t
  t=$(basename "$binary")
  mkdir -p "$work/$t"
  if [ -d "$here/corpus/$t" ]; then cp "$here/corpus/$t"/* "$work/$t"/ 2>/dev/null || true; fi
  if "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$t-" -timeout=10 "$work/$t" >"$work/$t.log" 2>&1; then
    touch "$work/$t.passed"
  fi
}

running=0
for binary in "${binaries[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$binary" &
  running=$((running + 1))
done
wait

status=0
for binary in "${binaries[@]}"; do
  t=$(basename "$binary")
  echo "== $t for ${seconds}s"
  if [ -e "$work/$t.passed" ]; then
    grep -E "stat::number_of_executed_units|Done" "$work/$t.log" | head -2
  else
    tail -n 40 "$work/$t.log"
    mkdir -p "$build/artifacts"
    cp "$work/$t"-* "$build/artifacts/" 2>/dev/null || true
    echo "crash inputs of $t kept in $build/artifacts"
    status=1
  fi
done
exit $status
