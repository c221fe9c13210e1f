#!/bin/bash
# Installs what is needed, builds the gateway and runs it in the sandbox until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$(nproc)" --target varnholt
exec ./tests/sandbox/demo.sh build
