#!/usr/bin/env bash
# The last lines of output of every test the latest CTest run failed, read from CTest's
# own logs in the folder given (BUILD/Testing/Temporary).
set -euo pipefail
logs=${1:?usage: failed-tests-digest.sh BUILD/Testing/Temporary}
lines=${DIGEST_LINES:-40}
[[ -f $logs/LastTestsFailed.log && -f $logs/LastTest.log ]] || exit 0
while IFS=: read -r _ name; do
  [[ -n $name ]] || continue
  echo "===== the end of ${name}'s output ====="
  awk -v name="$name" '
    # Names are compared as text: a parameterised test'\''s name holds brackets and parentheses.
    !inside && /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, " Test: ") + 7) == name { inside = 1; next }
    inside && /^Output:$/ { getline; out = 1; next }
    inside && out && /^<end of output>$/ { exit }
    inside && out { print }
  ' "$logs/LastTest.log" | tail -n "$lines"
done < "$logs/LastTestsFailed.log"
