#!/bin/bash
# The gateway's DNS and DHCP server: Debian's dnsmasq 2.90 source with the project's patch (hook
# calls only) and its hooks, linked with the additions' library.
#
#   build-dnsmasq.sh fetch                               Debian's source into the cache
#   build-dnsmasq.sh build OUT CC LDFLAGS LIBS [SOURCE]  patch and build OUT/dnsmasq from SOURCE,
#                                                        a dnsmasq 2.90 source folder, or from
#                                                        the cache (fetched when needed)
#
# The source comes through apt-get with a private deb-src list, leaving the host's apt set-up as
# it is, and is pinned to the one Debian version the patch is written for. The cache is
# VARNHOLT_DNSMASQ_CACHE (default /var/cache/varnholt/dnsmasq); it keeps the unpacked source only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${VARNHOLT_DNSMASQ_CACHE:-/var/cache/varnholt/dnsmasq}
version=2.90
debian_version=2.90-4~deb12u2
patch_file=$repo/src/dns/dnsmasq-$version.patch

die() { echo "build-dnsmasq.sh: $*" >&2; exit 1; }

# The Debian version an unpacked source folder says it is, or nothing.
source_version() {
  sed -n '1s/^dnsmasq (\([^)]*\)).*/\1/p' "$1/debian/changelog" 2>/dev/null || true
}

fetch() {
  local src=$cache/dnsmasq-$version
  if [ -f "$src/Makefile" ] && [ "$(source_version "$src")" = "$debian_version" ]; then
    # An older cache also kept the package lists and archives.
    find "$cache" -mindepth 1 -maxdepth 1 ! -name "dnsmasq-$version" -exec rm -rf {} +
    return 0
  fi
  local dir=$cache.new
  rm -rf "$dir"
  # Whatever goes wrong, no half-fetched folder stays behind.
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/sources"
  cat > "$dir/apt/sources/bookworm-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt=(-qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/apt/sources"
             -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
             -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update < /dev/null || die "cannot read Debian's source lists"
  (cd "$dir" && apt-get "${apt[@]}" --only-source source "dnsmasq=$debian_version" \
     < /dev/null > /dev/null) ||
    die "cannot fetch Debian's dnsmasq $debian_version, the version the patch is written for;" \
        "give the build a dnsmasq $version source folder (cmake -DVARNHOLT_DNSMASQ_SOURCE=DIR)"
  [ "$(source_version "$dir/dnsmasq-$version")" = "$debian_version" ] ||
    die "the fetched source is not Debian's dnsmasq $debian_version"
  rm -rf "$cache"
  mkdir -p "$cache"
  mv "$dir/dnsmasq-$version" "$cache/"
  rm -rf "$dir"
  trap - EXIT
}

build() {
  [ $# -eq 4 ] || [ $# -eq 5 ] || die "usage: build OUT CC LDFLAGS LIBS [SOURCE]"
  local out=$1 cc=$2 ldflags=$3 libs=$4 src=${5:-} work=$1/dnsmasq-$version
  if [ -z "$src" ]; then
    fetch
    src=$cache/dnsmasq-$version
  fi
  [ -f "$src/Makefile" ] && [ -f "$src/src/dnsmasq.c" ] ||
    die "$src is not a dnsmasq source folder"
  patch -d "$src" -p1 --dry-run --quiet --force --fuzz=0 < "$patch_file" > /dev/null ||
    die "the hook patch does not apply to $src ($(source_version "$src" | grep . ||
        echo 'no Debian version')); it is written for Debian's dnsmasq $debian_version"
  rm -rf "$work"
  cp -a "$src" "$work"
  patch -d "$work" -p1 --quiet --fuzz=0 < "$patch_file"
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
  *) die "usage: build-dnsmasq.sh fetch | build OUT CC LDFLAGS LIBS [SOURCE]" ;;
esac
