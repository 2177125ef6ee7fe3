#!/usr/bin/env bash
# Runs a command against a private PulseAudio server with virtual devices, then ends
# the server it started (by its PID) and removes its scratch directory.
#   scripts/with-pulse.sh COMMAND [ARGS...]
#
# Devices (all null devices, nothing reaches real hardware):
#   sink   speaker   "Virtual Speaker"     float32 stereo 48 kHz, the default output
#   sink   mic_feed  "Microphone Feed"     s16 mono 48 kHz; play test audio into it with
#                                          paplay --device=mic_feed FILE
#   source mic       "Virtual Microphone"  s16 mono 48 kHz, mic_feed's monitor remapped;
#                                          the default input
#   source pacer     "Pacer"               silence looped into mic_feed, so the feed is
#                                          paced in real time (an idle null sink only
#                                          wakes every two seconds or so)
# The command sees PULSE_SERVER, HOME and XDG_RUNTIME_DIR of the private server; it may
# load more virtual devices with pactl.
set -euo pipefail
if [[ $# -eq 0 ]]; then
  echo "usage: with-pulse.sh COMMAND [ARGS...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/anvil-pulse.XXXXXX")
daemon=
cleanup() {
  if [[ -n "$daemon" ]]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$scratch/home" "$scratch/run"
chmod 700 "$scratch"
socket=$scratch/run/native

cat >"$scratch/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=speaker format=float32le channels=2 rate=48000 sink_properties=device.description="Virtual\ Speaker"
load-module module-null-sink sink_name=mic_feed format=s16le channels=1 rate=48000 sink_properties=device.description="Microphone\ Feed"
load-module module-remap-source source_name=mic master=mic_feed.monitor format=s16le channels=1 rate=48000 source_properties=device.description="Virtual\ Microphone"
load-module module-null-source source_name=pacer format=s16le channels=1 rate=48000 description=Pacer
load-module module-loopback source=pacer sink=mic_feed latency_msec=20
set-default-sink speaker
set-default-source mic
PA

export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run PULSE_SERVER=unix:$socket
unset PULSE_SINK PULSE_SOURCE
pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=false --realtime=false \
  --high-priority=false --disallow-exit -n -F "$scratch/server.pa" >"$scratch/server.log" 2>&1 &
daemon=$!

for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "with-pulse.sh: the PulseAudio server did not come up" >&2
  cat "$scratch/server.log" >&2 || true
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
