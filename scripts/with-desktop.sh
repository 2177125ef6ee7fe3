#!/usr/bin/env bash
# Runs a command on a private virtual desktop: Xvfb, a window manager and a compositor,
# inside its own D-Bus session. Ends only the processes it started.
#   scripts/with-desktop.sh [--size WxH] COMMAND [ARGS...]
set -euo pipefail
size=1920x1080
if [[ "${1:-}" == "--size" ]]; then size=$2; shift 2; fi

if [[ -z "${ANVIL_IN_DBUS:-}" ]]; then
  export ANVIL_IN_DBUS=1
  # A private home for everything the desktop starts (keyring, caches), removed after.
  desktop_home=$(mktemp -d)
  trap 'rm -rf "$desktop_home"' EXIT
  export HOME=$desktop_home XDG_CACHE_HOME=$desktop_home/.cache XDG_CONFIG_HOME=$desktop_home/.config
  dbus-run-session -- "$0" --size "$size" "$@"
  exit $?
fi

pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${display_file:-}"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor, so
# two desktops started at the same moment never share one.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
pids+=($!)
display=
for _ in $(seq 100); do
  display=$(tr -dc 0-9 <"$display_file")
  [[ -n "$display" ]] && break
  sleep 0.1
done
[[ -n "$display" ]] || { echo "with-desktop: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
export NO_AT_BRIDGE=1
xdpyinfo >/dev/null 2>&1 || { echo "with-desktop: Xvfb did not answer on $DISPLAY" >&2; exit 1; }
openbox >/dev/null 2>&1 &
pids+=($!)
xcompmgr >/dev/null 2>&1 &
pids+=($!)
sleep 0.3

status=0
"$@" || status=$?
exit $status
