#!/usr/bin/env bash
# Process start to the browser shell's ready line, in milliseconds: the median of
# N runs (default 10), each on a fresh workspace and its own guard port.
# Usage: bench/startup_time.sh [build-dir] [runs]. Needs a Secret Service (run it
# under dbus-run-session with gnome-keyring-daemon, as scripts/test does).
set -euo pipefail
build="${1:-build}"
runs="${2:-10}"
app="$build/orvel-os"
[ -x "$app" ] || { echo "startup_time: $app is missing" >&2; exit 1; }
times=()
for ((i = 0; i < runs; i++)); do
  root="$(mktemp -d)"
  port=$((20000 + RANDOM % 20000))
  start=$(date +%s%N)
  exec {out}< <(env -u DISPLAY -u WAYLAND_DISPLAY ORVEL_OS_WORKSPACE_ROOT="$root/workspace" \
                ORVEL_SINGLE_INSTANCE_PORT="$port" "$app" --browser-shell & echo "pid $!"; wait)
  read -r _ pid <&"$out"
  read -r line <&"$out"
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  exec {out}<&-
  case "$line" in "ORVEL OS browser shell: "*) ;; *) echo "startup_time: unexpected line: $line" >&2; exit 1 ;; esac
  times+=($(((end - start) / 1000000)))
  rm -rf "$root"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start to ready line: median ${sorted[$((runs / 2))]} ms over $runs runs (all: ${times[*]})"
