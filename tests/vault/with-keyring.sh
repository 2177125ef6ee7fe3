#!/bin/sh
# Runs a command against a private Secret Service, inside a D-Bus session of its own.
#
#   with-keyring.sh [--keyring | --keyring-no-login | --no-secret-service | --no-bus] COMMAND [ARG...]
#
#   --keyring            (default) a gnome-keyring daemon with an unlocked login keyring
#   --keyring-no-login   a gnome-keyring daemon that has no keyring of its own yet
#   --no-secret-service  a session bus on which nothing provides org.freedesktop.secrets
#                        and nothing can be activated
#   --no-bus             no session bus at all
#
# The command gets its own HOME and XDG_RUNTIME_DIR (mode 700) and no DISPLAY, so no
# unlock prompt can appear and nothing touches the caller's own keyring. Everything the
# script starts is ended by its PID, and the scratch directory is removed.
set -eu

if [ "${1:-}" = "--inside-session" ]; then
  # Second stage, inside dbus-run-session.
  shift
  mode=$1
  shift
  daemon=
  if [ "$mode" = "--keyring" ] || [ "$mode" = "--keyring-no-login" ]; then
    if [ "$mode" = "--keyring" ]; then
      # The password on standard input creates and unlocks the login keyring.
      printf 'anvil-test-password' >"$ANVIL_KEYRING_SCRATCH/password"
      gnome-keyring-daemon --unlock --foreground --components=secrets \
        <"$ANVIL_KEYRING_SCRATCH/password" >"$ANVIL_KEYRING_SCRATCH/daemon.log" 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets </dev/null >"$ANVIL_KEYRING_SCRATCH/daemon.log" 2>&1 &
    fi
    daemon=$!
    # Ended with the session, also when the test run is interrupted.
    trap 'kill "$daemon" 2>/dev/null || true' INT TERM
    # A call made before the daemon owns its name would activate a second daemon.
    if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
      echo "with-keyring.sh: gnome-keyring-daemon did not come up" >&2
      cat "$ANVIL_KEYRING_SCRATCH/daemon.log" >&2 || true
      kill "$daemon" 2>/dev/null || true
      wait "$daemon" 2>/dev/null || true
      exit 1
    fi
  fi
  status=0
  "$@" || status=$?
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  exit "$status"
fi

mode=--keyring
case "${1:-}" in
  --keyring | --keyring-no-login | --no-secret-service | --no-bus) mode=$1; shift ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: with-keyring.sh [--keyring | --keyring-no-login | --no-secret-service | --no-bus] COMMAND [ARG...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/anvil-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run"
chmod 700 "$scratch"

# Exported before dbus-run-session: services the bus starts inherit the bus's environment.
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
export ANVIL_KEYRING_SCRATCH="$scratch"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

status=0
case "$mode" in
  --no-bus)
    "$@" || status=$?
    ;;
  --no-secret-service)
    # A bus with no service directories: nothing can be activated on it.
    cat >"$scratch/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$scratch/session.conf" -- "$0" --inside-session "$mode" "$@" || status=$?
    ;;
  *)
    dbus-run-session -- "$0" --inside-session "$mode" "$@" || status=$?
    ;;
esac
exit "$status"
