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

# The network stack is opened only by a command that needs it: reading the ledger or
# the port list never loads libcurl, checking a URL does (and still answers).
for args in 'default_blocked_ports' 'read_telemetry {"offset":0,"limit":5}'; do
  rm -f "$scratch"/loader.*
  # shellcheck disable=SC2086 # the command and its JSON argument are two words
  LD_DEBUG=files LD_DEBUG_OUTPUT="$scratch/loader" "$runner" invoke $args >/dev/null
  if grep -hE 'file=libcurl' "$scratch"/loader.*; then
    echo "FAIL: invoke $args loaded libcurl" >&2
    exit 1
  fi
done
rm -f "$scratch"/loader.*
verdict=$(LD_DEBUG=files LD_DEBUG_OUTPUT="$scratch/loader" "$runner" invoke check_egress \
  '{"url":"http://127.0.0.1:25/","customBlocklist":[]}' 2>&1 || true)
if [[ $verdict != *"Port 25 is standard blocked"* ]]; then
  echo "FAIL: check_egress answered: $verdict" >&2
  exit 1
fi
if ! grep -qE 'file=libcurl' "$scratch"/loader.*; then
  echo "FAIL: check_egress answered without loading libcurl; the check above proves nothing" >&2
  exit 1
fi

# A libcurl that cannot be used leaves the port check closed, never open: the URL is
# refused with the reason, even for a port that is not on any list.
mkdir -p "$scratch/broken"
echo 'int unrelated(void) { return 0; }' >"$scratch/broken/lib.c"
cc -shared -fPIC -Wl,-soname,libcurl.so.4 -o "$scratch/broken/libcurl.so.4" "$scratch/broken/lib.c"
if verdict=$(LD_LIBRARY_PATH="$scratch/broken" "$runner" invoke check_egress \
  '{"url":"http://127.0.0.1:8080/","customBlocklist":[]}' 2>&1); then
  echo "FAIL: check_egress passed a URL without a parser: $verdict" >&2
  exit 1
fi
if [[ $verdict != *"Unparseable URL: Could not load libcurl.so.4: it has no curl_global_init"* ]]; then
  echo "FAIL: unexpected refusal: $verdict" >&2
  exit 1
fi

if [[ -n $window ]] && ! grep -qE "$toolkit" <<<"$(ldd "$window")"; then
  echo "FAIL: the pattern finds no toolkit even in $window" >&2
  exit 1
fi
echo "ok: invoke runs without GTK or WebKit, and loads libcurl only for a request or URL check"
