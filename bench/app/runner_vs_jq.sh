#!/usr/bin/env bash
# Whole-process start-up of the command-line runner, measured in one run against
# baselines: a trivial `invoke` against `true`, and `invoke read_telemetry` (newest 50
# records) on a 50,000-record ledger against jq selecting the same records.
#   bench/app/runner_vs_jq.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-20}
bin="$build/src/app/bastion-anvil"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
# The runner creates its data folder on first use; ask it where the ledger lives.
ledger_text=$("$bin" invoke telemetry_file_path 2>/dev/null || true)
ledger=$(python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(v if isinstance(v,str) else v.get("path",""))' "$ledger_text" 2>/dev/null || true)
if [[ -z "$ledger" ]]; then
  echo "could not find the ledger path (invoke telemetry_file_path answered: $ledger_text)" >&2
  exit 1
fi
mkdir -p "$(dirname "$ledger")"
python3 - "$ledger" <<'PY'
import json, sys, uuid
models = ["ollama", "lmstudio", "vllm", "local2", "local3", "tgwui"]
with open(sys.argv[1], "w") as f:
    for i in range(50_000):
        f.write(json.dumps({
            "id": str(uuid.UUID(int=i)), "created_at": f"2026-12-16T10:{i // 60 % 60:02d}:{i % 60:02d}.000Z",
            "session_id": "bench", "model": models[i % 6], "event_type": "token_tick",
            "tokens_consumed": 42.0, "cost_usd": 0.0, "rft_level": 2, "wandb_mode": "LOCAL",
            "metadata": {"channel_active": True, "channel_paused": False, "is_local": True,
                         "per_agent_cap_usd": 0, "running_total_tokens": i, "token_rate_per_1k": 0},
        }, separators=(",", ":")) + "\n")
PY
echo "ledger: $(wc -l <"$ledger") records, $(du -h "$ledger" | cut -f1)"

# Mean wall time of one run, in milliseconds.
time_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
us_true=$(time_ms true)
us_invoke=$(time_ms "$bin" invoke default_blocked_ports)
us_read=$(time_ms "$bin" invoke read_telemetry '{"offset":0,"limit":50}')
us_jq=$(time_ms jq -s 'reverse | .[0:50]' "$ledger")
python3 - "$us_true" "$us_invoke" "$us_read" "$us_jq" <<'PY'
import sys
t, inv, read, jq = (int(x) / 1000 for x in sys.argv[1:])
print(f"true (process start baseline)     {t:8.1f} ms")
print(f"invoke default_blocked_ports      {inv:8.1f} ms")
print(f"invoke read_telemetry (50 newest) {read:8.1f} ms")
print(f"jq -s 'reverse | .[0:50]'         {jq:8.1f} ms")
print(f"jq / read_telemetry               {jq / read:8.1f}x")
PY
