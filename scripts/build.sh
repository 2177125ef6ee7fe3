#!/usr/bin/env bash
# Builds the page (ui/dist) and the back end with the page embedded (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
build_dir=${ANVIL_BUILD_DIR:-build}
(cd ui && npx tsc -b && npx vite build --logLevel warn)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
