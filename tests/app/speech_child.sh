#!/usr/bin/env bash
# The speech child loads only what transcription needs: not the window toolkit, the
# sound server, the HTTP client or the keyring (the runner links all of those), and it
# answers a usage error on its own. The runner is checked with the same pattern, so
# that a pattern matching nothing cannot pass the test.
set -euo pipefail
child=$1
runner=$2
heavy='lib(gtk|gdk)-3|libwebkit2gtk|libpulse|libcurl|libsecret'

child_libs=$(ldd "$child")
if grep -E "$heavy" <<<"$child_libs"; then
  echo "FAIL: $child links more than transcription needs" >&2
  exit 1
fi
if ! grep -qE "$heavy" <<<"$(ldd "$runner")"; then
  echo "FAIL: the pattern finds nothing even in $runner" >&2
  exit 1
fi
status=0
"$child" 2>/dev/null || status=$?
if [[ $status != 2 ]]; then
  echo "FAIL: $child without arguments exited $status, want 2" >&2
  exit 1
fi
echo "ok: the speech child links $(wc -l <<<"$child_libs") objects"
