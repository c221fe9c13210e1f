#!/bin/bash
# Installs what is needed, then builds and runs every test in three builds (plain, address and
# undefined-behaviour sanitizers, thread sanitizer), the sandbox tests included (they need root),
# and a short fuzz run of each parser. Ends with how long each stage took and the tests that
# were skipped.
#
# A sanitizer report from any process of a stage fails the stage, also one from a daemon that a
# sandbox test stopped with a signal: the reports go to files, shown at the end of the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
timings=()
skipped=()
status=0

# stage NAME COMMAND...: runs the command, keeps its duration, and goes on after a failure.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    timings+=("$(printf '%-10s %4d s' "$name" $((SECONDS - start)))")
  else
    timings+=("$(printf '%-10s %4d s  FAILED' "$name" $((SECONDS - start)))")
    status=1
  fi
}

# build_and_test DIR SANITIZER_OPTION_VARIABLES -- CMAKE_OPTIONS...: configures and builds DIR
# and runs the whole suite there, each named sanitizer writing its reports to
# DIR/sanitizer-reports.
build_and_test() {
  local dir=$1 variables=() variable
  shift
  while [ "$1" != -- ]; do variables+=("$1"); shift; done
  shift
  cmake -S . -B "$dir" "$@" > /dev/null || return 1
  cmake --build "$dir" -j"$jobs" || return 1
  local reports=$PWD/$dir/sanitizer-reports settings=()
  rm -rf "$reports"
  mkdir -p "$reports"
  for variable in "${variables[@]}"; do
    settings+=("$variable=${!variable:+${!variable}:}log_path=$reports/report")
  done
  local ok=0
  env "${settings[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" 2>&1 |
    tee "$dir/ctest.out" || ok=1
  # ctest's summary names the tests that did not run. A gtest program that CTest runs as one
  # entry passes with its skipped tests inside, so the log's "[  SKIPPED ]" lines of each entry
  # that CTest did not itself count as skipped are named too.
  while read -r line; do skipped+=("$dir: $line"); done < <(
    sed -n 's/^[[:space:]]*[0-9]* - \(.* (\(Skipped\|Disabled\))\)$/\1/p' "$dir/ctest.out"
    awk '/^[0-9]+\/[0-9]+ Testing: / { entry = $3; n = 0; counted = 0 }
         /^Skip regular expression found/ { counted = 1 }
         /^\[  SKIPPED \] [^ ]+\.[^ ]+ \(/ { inside[n++] = $4 }
         /^"[^"]*" end time:/ { if (!counted) for (i = 0; i < n; i++) print entry ": " inside[i] " (Skipped)" }' \
      "$dir/Testing/Temporary/LastTest.log" 2> /dev/null)
  if compgen -G "$reports/report*" > /dev/null; then
    echo "sanitizer reports of $dir:"
    cat "$reports"/report*
    ok=1
  fi
  return $ok
}

start=$SECONDS
./scripts/install-deps.sh
timings+=("$(printf '%-10s %4d s' deps $((SECONDS - start)))")
stage plain build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage asan+ubsan build_and_test build-asan ASAN_OPTIONS UBSAN_OPTIONS -- \
  -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_SANITIZE=ON
TSAN_OPTIONS=second_deadlock_stack=1 \
  stage tsan build_and_test build-tsan TSAN_OPTIONS -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_TSAN=ON
stage fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-20}" ./tests/fuzz/run.sh

echo "== time per stage"
printf '%s\n' "${timings[@]}"
if [ "${#skipped[@]}" -gt 0 ]; then
  echo "== skipped tests (${#skipped[@]})"
  printf '%s\n' "${skipped[@]}"
else
  echo "== no test skipped"
fi
exit $status
