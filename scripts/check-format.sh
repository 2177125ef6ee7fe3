#!/usr/bin/env bash
# Fails when a C++ file differs from .clang-format or a page file from the page's
# prettier settings. Fix with: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t cpp < <(git ls-files -- src tests bench fuzz | grep -E '\.(c|cc|cpp|h|hpp)$' | grep -v '/generated/')
# Only tracked files: what tests write while they run is not checked.
mapfile -t page < <(cd ui && git ls-files)
if [[ "${1:-}" == --fix ]]; then
  clang-format -i "${cpp[@]}"
  (cd ui && node node_modules/prettier/bin/prettier.cjs --write --ignore-unknown --log-level warn "${page[@]}")
  exit 0
fi
status=0
clang-format --dry-run -Werror "${cpp[@]}" || status=1
(cd ui && node node_modules/prettier/bin/prettier.cjs --check --ignore-unknown --log-level warn "${page[@]}") || status=1
((status == 0)) || echo "format: run scripts/check-format.sh --fix" >&2
exit $status
