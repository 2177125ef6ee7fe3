#!/usr/bin/env bash
# Start-up to the page's load event and idle memory (PSS summed over the process and
# its WebKit helper processes), for the application and for a blank WebKitGTK window,
# alternating in the same run. Run inside scripts/with-desktop.sh.
#   bench/shell/startup_memory.sh APP BLANK [RUNS]
set -euo pipefail
app=$1 blank=$2 runs=${3:-5}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share

# PSS in kB of pid and all its descendants.
tree_pss() {
  local total=0 pid
  for pid in $(descendants "$1"); do
    local kb
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo $total
}
descendants() {
  echo "$1"
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}

measure() { # prints "<load ms> <pss kB>"
  local out; out=$(mktemp)
  "$@" >"$out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 300); do grep -q "page loaded" "$out" && break; sleep 0.05; done
  local ms; ms=$(awk '/page loaded after/ {print $4}' "$out")
  sleep 3 # idle
  local pss; pss=$(tree_pss "$pid")
  wait "$pid" || true
  rm -f "$out"
  echo "$ms $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

app_ms=() app_pss=() blank_ms=() blank_pss=()
for i in $(seq "$runs"); do
  read -r ms pss < <(measure "$blank" 6000); blank_ms+=("$ms"); blank_pss+=("$pss")
  read -r ms pss < <(measure "$app" --exit-after-load=6000); app_ms+=("$ms"); app_pss+=("$pss")
done
am=$(printf '%s\n' "${app_ms[@]}" | median); bm=$(printf '%s\n' "${blank_ms[@]}" | median)
ap=$(printf '%s\n' "${app_pss[@]}" | median); bp=$(printf '%s\n' "${blank_pss[@]}" | median)
echo "start-up to load event (median of $runs): app ${am} ms, blank WebKitGTK window ${bm} ms, ratio $(awk -v a="$am" -v b="$bm" 'BEGIN{printf "%.2f", a/b}') (goal <= 1.20)"
echo "idle memory PSS (median of $runs): app $((ap / 1024)) MB, blank WebKitGTK window $((bp / 1024)) MB, ratio $(awk -v a="$ap" -v b="$bp" 'BEGIN{printf "%.2f", a/b}') (goal <= 1.15)"
