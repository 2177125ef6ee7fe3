#!/usr/bin/env bash
# The whole test suite: back-end unit and integration tests, the page's tests in
# Node and in Chromium, and the desktop window end to end, all through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
build_dir=${ANVIL_BUILD_DIR:-build}
mkdir -p artifacts
# Tests run in their own D-Bus session so that nothing they start outlives them.
rc=0
dbus-run-session -- ctest --test-dir "$build_dir" --output-on-failure -j2 "$@" || rc=$?
if [[ $rc -ne 0 ]]; then
  # A failing test's output scrolls far up a full run's log: repeat the end of each one
  # here, where a reader of the log's tail finds it.
  scripts/failed-tests-digest.sh "$build_dir/Testing/Temporary" || true
fi
exit $rc
