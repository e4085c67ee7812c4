#!/usr/bin/env bash
# The browser shell on an existing workspace, beside its baseline measured in the
# same run: from process start to the ready line, against `sqlite3 orvel.db
# "PRAGMA integrity_check"` on that workspace's database from process start to
# exit; and the resident memory of the shell once ready and idle. Both programs
# run pinned to one processor, started the same way; each run times one check
# and one start. The medians and the ratio go to stderr as text, and to stdout
# as lines "<name>\t<value>" that scripts read: start_to_ready and
# integrity_check in seconds, idle_rss_bytes in bytes.
# Usage: bench/startup_time.sh [build-dir] [runs] [cpu]
#   runs: default 5; cpu: the processor to pin to, default 0 ("none": no pinning).
# The app needs a Secret Service: without a session bus the script runs itself
# again inside a private one with an unlocked GNOME Keyring, as scripts/test does,
# whose keyring file lives in a folder of its own: the user's login keyring,
# locked to another password, would prompt at every start.
set -euo pipefail
build="${1:-build}"
runs="${2:-5}"
cpu="${3:-0}"
app="$(cd "$build" && pwd)/orvel-os"
[ -x "$app" ] || { echo "startup_time: $app is missing" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "startup_time: sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  keyrings="$(mktemp -d)"
  trap 'rm -rf "$keyrings"' EXIT
  printf 'orvel-bench\n' | XDG_DATA_HOME="$keyrings" bash "$(dirname "$0")/../scripts/private-keyring" --quiet -- \
    bash "$0" "$build" "$runs" "$cpu" 2> >(grep -v '^dbus-daemon' >&2)
  exit
fi

pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export ORVEL_OS_WORKSPACE_ROOT="$root/workspace"
unset DISPLAY WAYLAND_DISPLAY

# Microseconds, read without starting a program.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Starts the browser shell and waits for its ready line; sets took_us and pid.
start_app() {
  export ORVEL_SINGLE_INSTANCE_PORT=$((20000 + RANDOM % 20000))
  local begin line
  begin=$(now_us)
  exec {out}< <(exec "${pin[@]}" "$app" --browser-shell)
  pid=$!
  read -r line <&"$out"
  took_us=$(($(now_us) - begin))
  case "$line" in "ORVEL OS browser shell: "*) ;; *) echo "startup_time: unexpected line: $line" >&2; exit 1 ;; esac
}

stop_app() {
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  exec {out}<&-
}

# The first start creates and migrates the workspace; it is not counted.
start_app
stop_app
db="$ORVEL_OS_WORKSPACE_ROOT/system/orvel.db"
[ -f "$db" ] || { echo "startup_time: $db was not created" >&2; exit 1; }

starts=() checks=() rss=()
for ((i = 0; i < runs; i++)); do
  begin=$(now_us)
  result=$("${pin[@]}" sqlite3 "$db" "PRAGMA integrity_check;")
  checks+=($(($(now_us) - begin)))
  [ "$result" = ok ] || { echo "startup_time: integrity check said: $result" >&2; exit 1; }

  start_app
  starts+=("$took_us")
  # Idle: the detached workers of the start have had time to finish.
  sleep 2
  rss+=($(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"))
  libraries=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$pid/maps" | sort -u | wc -l)
  stop_app
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
list_ms() { local v out=(); for v in "$@"; do out+=("$(ms "$v")"); done; echo "${out[*]}"; }

start=$(median "${starts[@]}")
check=$(median "${checks[@]}")
memory=$(median "${rss[@]}")
{
  echo "browser shell, start to ready line, existing workspace: median $(ms "$start") ms over $runs runs ($(list_ms "${starts[@]}"))"
  echo "baseline: sqlite3 integrity check of the same orvel.db: median $(ms "$check") ms ($(list_ms "${checks[@]}"))"
  awk -v s="$start" -v c="$check" 'BEGIN { printf "ratio: %.2f x the integrity check (goal <= 3)\n", s / c }'
  awk -v r="$memory" 'BEGIN { printf "browser shell idle RSS after ready: median %.1f MB (goal <= 40)\n", r * 1024 / 1e6 }'
  echo "shared libraries mapped by the ready browser shell: $libraries"
} >&2
seconds() { awk -v us="$1" 'BEGIN { printf "%.6f", us / 1e6 }'; }
printf 'start_to_ready\t%s\n' "$(seconds "$start")"
printf 'integrity_check\t%s\n' "$(seconds "$check")"
printf 'idle_rss_bytes\t%s\n' "$((memory * 1024))"
