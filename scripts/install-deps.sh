#!/bin/bash
# Installs what the build, the tests and the sandbox need (Debian packages; npm only for the
# browser test's driver).
set -euo pipefail
packages=(
  build-essential cmake clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  libiniparser-dev libssl-dev
  iptables iproute2 bridge-utils iperf3 python3 util-linux procps kmod
  freeradius freeradius-utils libsodium-dev libcivetweb-dev libcurl4-openssl-dev curl
  wrk nginx-light chromium nodejs openssl bc fping nftables
  busybox dpkg-dev patch
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
fi
# Debian's dnsmasq source, which the build patches with the gateway's additions.
"$(dirname "$0")/build-dnsmasq.sh" fetch
# Debian's nodejs comes without npm; a nodejs that bundles it conflicts with Debian's npm.
if ! command -v npm > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm < /dev/null
fi
# The browser test's driver (npm, the one package outside Debian), kept out of the tree.
browser_driver=/usr/local/lib/varnholt-test-node
if [ ! -d "$browser_driver/node_modules/playwright-core" ]; then
  mkdir -p "$browser_driver"
  npm install --silent --no-audit --no-fund --prefix "$browser_driver" playwright-core@1.65.1
fi
