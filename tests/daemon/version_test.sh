#!/bin/bash
# "-v" and "--version" print the version and a line feed and end with status 0.
set -u
bin=$1
failed=0
for opt in -v --version; do
  got=$(timeout 5 "$bin" "$opt"; status=$?; printf 'x%d' "$status")
  if [ "$got" != $'1.0.22\nx0' ]; then
    echo "FAIL: $opt gave $(printf %q "$got")"
    failed=$((failed + 1))
  fi
done
echo "$((2 - failed)) passed, $failed failed"
[ "$failed" = 0 ]
