#!/usr/bin/env bash
# The whole test suite: back-end unit and integration tests, the page's tests in
# Node and in Chromium, and the desktop window end to end, all through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
build_dir=${ANVIL_BUILD_DIR:-build}
mkdir -p artifacts
# Tests run in their own D-Bus session so that nothing they start outlives them.
exec dbus-run-session -- ctest --test-dir "$build_dir" --output-on-failure -j2 "$@"
