#!/bin/bash
# Installs the build into a staged root and checks the modes of the files that hold secrets:
# `install_modes_test.sh BUILD_DIR`. The install lays out the router's own paths (/etc, /www),
# so it always goes under DESTDIR, never onto this machine.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../sandbox/checks.sh"
stage=$(mktemp -d)
trap 'rm -rf "$stage" "$stage.log"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr > "$stage.log" 2>&1 && ok ||
  { fail "install failed"; cat "$stage.log"; }
expect_eq "mode of the configuration file" 600 "$(stat -c %a "$stage/etc/varnholtconfig.ini")"
finish
