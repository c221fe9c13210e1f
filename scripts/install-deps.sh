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
# Services that only the tests run, inside their own namespaces: installed here, they are not
# started (policy-rc.d) and stay disabled on the host.
declare -A test_only_services=([nginx-light]=nginx [freeradius]=freeradius)
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  policy=/usr/sbin/policy-rc.d policy_made=0
  if [ ! -e "$policy" ]; then
    trap 'rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    policy_made=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
  if [ "$policy_made" = 1 ]; then rm -f "$policy"; trap - EXIT; fi
  for p in "${missing[@]}"; do
    service=${test_only_services[$p]:-}
    if [ -n "$service" ] && [ -d /run/systemd/system ]; then
      systemctl disable --now --quiet "$service.service"
    fi
  done
fi
# Debian's dnsmasq source, which the build patches with the gateway's additions.
"$(dirname "$0")/build-dnsmasq.sh" fetch
# Debian's nodejs comes without npm; a nodejs that bundles it conflicts with Debian's npm.
if ! command -v npm > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm < /dev/null
fi
# The browser tests' driver (npm, the one package outside Debian), kept out of the tree. 1.61
# is the last that runs on Debian 12's own nodejs 18; it drives Debian's chromium.
browser_driver=/usr/local/lib/varnholt-test-node
browser_driver_version=1.61.1
if [ "$(node -p "require('$browser_driver/node_modules/playwright-core/package.json').version" \
        2> /dev/null)" != "$browser_driver_version" ]; then
  mkdir -p "$browser_driver"
  npm install --silent --no-audit --no-fund --prefix "$browser_driver" \
    "playwright-core@$browser_driver_version"
fi
