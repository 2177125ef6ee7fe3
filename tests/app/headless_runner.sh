#!/usr/bin/env bash
# The headless runner answers one command and never loads GTK or WebKit: neither as a
# library it links (ldd) nor as one loaded while it runs (the dynamic loader's own log
# of every object it maps, dlopen included). The window executable is checked with the
# same pattern, so that a pattern matching nothing cannot pass the test.
set -euo pipefail
runner=$1
window=${2:-}
toolkit='lib(gtk|gdk)-3|libwebkit2gtk|libjavascriptcoregtk'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch XDG_DATA_HOME=$scratch/data

# Outputs are captured before grep reads them: with pipefail, a `grep -q` that stops
# early would fail the pipeline through its writer's SIGPIPE.
runner_libs=$(ldd "$runner")
if grep -E "$toolkit" <<<"$runner_libs"; then
  echo "FAIL: $runner links GTK or WebKit" >&2
  exit 1
fi

out=$(LD_DEBUG=files LD_DEBUG_OUTPUT="$scratch/loader" "$runner" invoke default_blocked_ports)
if [[ $out != '[22,23,25,465,587,3389,6667,6697]' ]]; then
  echo "FAIL: unexpected answer: $out" >&2
  exit 1
fi
if ! grep -q 'file=libc.so' "$scratch"/loader.*; then
  echo "FAIL: the loader log is missing; the check below would prove nothing" >&2
  exit 1
fi
if grep -hE "file=.*($toolkit)" "$scratch"/loader.*; then
  echo "FAIL: invoke loaded GTK or WebKit" >&2
  exit 1
fi

if [[ -n $window ]] && ! grep -qE "$toolkit" <<<"$(ldd "$window")"; then
  echo "FAIL: the pattern finds no toolkit even in $window" >&2
  exit 1
fi
echo "ok: invoke runs without GTK or WebKit"
