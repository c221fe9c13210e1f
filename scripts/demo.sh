#!/bin/bash
# Installs what is needed, builds the gateway and runs it in the sandbox until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# The programs the router runs, and the TLS shim the daemon loads.
cmake --build build -j"$(nproc)" --target varnholt vwatch dnsmasq varnholt_tls_ssl varnholt_tls_crypto
exec ./tests/sandbox/demo.sh build
