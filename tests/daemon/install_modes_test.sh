#!/bin/bash
# Installs the build into a temporary prefix and checks the modes of the files that hold
# secrets: `install_modes_test.sh BUILD_DIR`.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../sandbox/checks.sh"
prefix=$(mktemp -d)
mkdir "$prefix/etc"  # the target has one
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" > "$prefix.log" 2>&1 && ok || { fail "install failed"; cat "$prefix.log"; }
rm -f "$prefix.log"
expect_eq "mode of the configuration file" 600 "$(stat -c %a "$prefix/etc/varnholtconfig.ini")"
finish
