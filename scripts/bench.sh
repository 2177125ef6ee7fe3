#!/usr/bin/env bash
# Runs every benchmark; each reports against a baseline measured in the same run.
#   scripts/bench.sh [NAME...]   names: shell dispatch telemetry integrity vault talkback cw runner parse stream soak
# soak (a long session, SOAK_MINUTES, default 30) runs only when named.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
build=${ANVIL_BUILD_DIR:-build}
want=("$@")
# The window embeds ui/dist as it was when the back end was last built; a page older
# than its sources measures old code.
if [[ ! -f ui/dist/index.html ]] || [[ -n $(find ui/src ui/index.html -newer ui/dist/index.html -print -quit) ]]; then
  echo "warning: ui/dist is missing or older than ui/src; run scripts/build.sh first to measure the current page" >&2
fi
[[ ${#want[@]} -gt 0 ]] || want=(shell dispatch telemetry integrity vault talkback cw runner parse stream)

for name in "${want[@]}"; do
  echo "== $name"
  case $name in
    shell)
      scripts/with-desktop.sh bench/shell/startup_memory.sh "$build/src/app/bastion-anvil" "$build/bench/shell/blank_window" 5
      BASTION_ANVIL_BIN="$build/src/app/bastion-anvil" scripts/with-desktop.sh node bench/shell/bridge_roundtrip.mjs
      BASTION_ANVIL_BIN="$build/src/app/bastion-anvil" scripts/with-desktop.sh node bench/shell/fps_probe.mjs
      scripts/with-desktop.sh node bench/shell/idle_cpu.mjs "$build/src/app/bastion-anvil" "$build/bench/shell/blank_window" ;;
    dispatch) "$build/bench/dispatch/dispatch_bench" ;;
    telemetry) "$build/bench/telemetry/telemetry_bench" ;;
    integrity) "$build/bench/integrity/integrity_bench" ;;
    cw) "$build/bench/cw/cw_bench" ;;
    parse) "$build/bench/parse/parse_bench" ;;
    vault) tests/vault/with-keyring.sh "$build/bench/vault/vault_bench" ;;
    soak) scripts/with-desktop.sh node bench/shell/soak.mjs "$build/src/app/bastion-anvil" "${SOAK_MINUTES:-30}" ;;
    talkback) "$build/bench/talkback/talkback_bench" ;;
    runner) bench/app/runner_vs_jq.sh "$build" ;;
    # Live replies through the window against the real llama-server (scripts/setup-llama.sh).
    stream) cmake --build "$build" --target bench_stream ;;
    *) echo "unknown benchmark $name" >&2; exit 2 ;;
  esac
done
