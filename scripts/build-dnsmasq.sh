#!/bin/bash
# The gateway's DNS and DHCP server: Debian's dnsmasq 2.90 source with the project's patch (hook
# calls only) and its hooks, linked with the additions' library.
#
#   build-dnsmasq.sh fetch                      the source package into the cache (install-deps.sh)
#   build-dnsmasq.sh build OUT CC LDFLAGS LIBS  fetch when needed, patch, build OUT/dnsmasq
#
# The source comes through apt-get with a private deb-src list, leaving the host's apt set-up as
# it is. The cache is VARNHOLT_DNSMASQ_CACHE (default /var/cache/varnholt/dnsmasq).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${VARNHOLT_DNSMASQ_CACHE:-/var/cache/varnholt/dnsmasq}
version=2.90

die() { echo "build-dnsmasq.sh: $*" >&2; exit 1; }

fetch() {
  [ -f "$cache/dnsmasq-$version/Makefile" ] && return 0
  local dir=$cache.new
  rm -rf "$dir"
  mkdir -p "$dir/lists/partial" "$dir/sources"
  cat > "$dir/sources/bookworm-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/sources"
             -o "Dir::State::Lists=$dir/lists" -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update < /dev/null || die "cannot read the source list"
  (cd "$dir" && apt-get "${apt[@]}" source dnsmasq < /dev/null > /dev/null) ||
    die "cannot fetch the dnsmasq source package"
  [ -f "$dir/dnsmasq-$version/Makefile" ] || die "the source package is not dnsmasq $version"
  rm -rf "$cache"
  mv "$dir" "$cache"
}

build() {
  [ $# -eq 4 ] || die "usage: build OUT CC LDFLAGS LIBS"
  local out=$1 cc=$2 ldflags=$3 libs=$4 work=$1/dnsmasq-$version
  fetch
  rm -rf "$work"
  cp -a "$cache/dnsmasq-$version" "$work"
  patch -d "$work" -p1 --quiet < "$repo/src/dns/dnsmasq-$version.patch"
  cp "$repo/src/dns/dnsmasq/varnholt_hooks.c" "$repo/src/dns/dnsmasq/varnholt_hooks.h" \
    "$repo/src/dns/dns_hooks.h" "$work/src/"
  # shellcheck disable=SC2086
  env -u MAKEFLAGS -u MFLAGS make -s -C "$work" -j4 CC="$cc" LDFLAGS="$ldflags" LIBS="$libs" > "$out/dnsmasq-build.log" 2>&1 ||
    { cat "$out/dnsmasq-build.log" >&2; die "make failed"; }
  cp "$work/src/dnsmasq" "$out/dnsmasq.new"
  mv "$out/dnsmasq.new" "$out/dnsmasq"
}

case ${1:-} in
  fetch) fetch ;;
  build) shift; build "$@" ;;
  *) die "usage: build-dnsmasq.sh fetch | build OUT CC LDFLAGS LIBS" ;;
esac
