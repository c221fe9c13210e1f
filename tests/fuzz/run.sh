#!/bin/sh
# Builds the fuzz targets with clang in their own build directory and runs each for the given
# number of seconds (default 20) on a copy of its seed corpus.
set -eu
seconds=${1:-${FUZZ_SECONDS:-20}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
src=${FUZZ_SOURCE_DIR:-$root}
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNHOLT_FUZZ=ON -DVARNHOLT_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
binaries=$(find "$build/tests/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for binary in $binaries; do
  t=$(basename "$binary")
  mkdir -p "$work/$t"
  if [ -d "$here/corpus/$t" ]; then cp "$here/corpus/$t"/* "$work/$t"/ 2>/dev/null || true; fi
  echo "== $t for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$t-" -timeout=10 "$work/$t" >"$work/$t.log" 2>&1; then
    tail -n 40 "$work/$t.log"
    mkdir -p "$build/artifacts"
    cp "$work/$t"-* "$build/artifacts/" 2>/dev/null || true
    echo "crash inputs of $t kept in $build/artifacts"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/$t.log" | head -2
  fi
done
exit $status
