#!/usr/bin/env bash
# The back end's unit and integration suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer (no window, no page). Leaks are reported except those
# inside third-party libraries named in scripts/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ANVIL_SANITIZE_BUILD_DIR:-build-sanitize}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DANVIL_SANITIZE=address,undefined -DANVIL_BUILD_SHELL=OFF \
  -DANVIL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
exec dbus-run-session -- ctest --test-dir "$build_dir" --output-on-failure -j2 -L 'unit|integration' "$@"
