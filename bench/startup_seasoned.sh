#!/usr/bin/env bash
# The browser shell's start on a seasoned workspace (bench/seasoned/: months of use
# made through the core's own writers) beside the same start on one signed in and
# set up alike with nothing stored, in the same run: from process start to the
# ready line, and `sqlite3 orvel.db "PRAGMA quick_check"` of the seasoned database
# from process start to exit. The goal is a start within twice the empty one's
# plus that check, and flat in what is stored. Each run times one empty start,
# one check and one seasoned start, pinned to one processor and started the
# same way; every workspace has had one start before, which is not counted.
# The seasoned start then stays up ten seconds, idle, and its resident memory
# is read: the most it ever held (the start's peak) and what it holds then.
# Prints the lines "<name>\t<seconds>" that scripts/bench reads
# (start_to_ready_empty, start_to_ready_seasoned, quick_check_seasoned,
# start_budget_seasoned: twice the empty start plus the check;
# start_least_proof_seasoned: twice the empty start plus the least work of the
# start's proof; start_proofs_alone_seasoned: twice the empty start plus the
# start's two proofs alone), the lines
# "<name>\t<bytes>" (start_peak_rss_seasoned, idle_rss_seasoned) and a summary on stderr.
# Usage: bench/startup_seasoned.sh [--seed] [build-dir] [runs] [cpu] [scale]
#   runs: default 5; cpu: the processor to pin to, default 0 ("none": every processor);
#   scale: the seeder's --scale, default 1.
# Each workspace runs in a session bus of its own with its own unlocked keyring
# (scripts/private-keyring), whose file lives in the workspace's folder, as the
# page benchmark lays them out. The seeded folders are kept in the build tree
# under bench-cache/; the runs start them in place, as a user starts the same
# workspace again and again.
set -euo pipefail
# A seed that fails inside $(...) stops the run, not a row on a half-made workspace.
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")/.." && pwd)"
self="$here/bench/$(basename "$0")"

# One start (and the check before it) inside a folder's keyring: prints
# "quick_check_us N", "proof_floor_us N" (the least work of the start's proof:
# every sealed value read and as many ciphertexts opened, bench/proof_floor.h),
# "proofs_alone_us N" (the start's two proofs and nothing else of it,
# bench/proofs_alone.h) and "start_us N", and with memory=1 "peak_rss_kb N" and
# "idle_rss_kb N" ten seconds after the ready line.
if [ "${1:-}" = --one-start ]; then
  app=$2 cpu=$3 check=$4 memory=${5:-0}
  pin=()
  [ "$cpu" = none ] || pin=(taskset -c "$cpu")
  now_us() { echo "${EPOCHREALTIME/./}"; }
  db="$ORVEL_OS_WORKSPACE_ROOT/system/orvel.db"
  if [ "$check" = 1 ]; then
    begin=$(now_us)
    result=$("${pin[@]}" sqlite3 "$db" "PRAGMA quick_check;")
    echo "quick_check_us $(($(now_us) - begin))"
    [ "$result" = ok ] || { echo "startup_seasoned: quick check said: $result" >&2; exit 1; }
    floor=$("${pin[@]}" "$(dirname "$app")/bench/orvel-proof-floor" "$db")
    echo "proof_floor_us $(awk -v s="$floor" 'BEGIN { printf "%d", s * 1e6 }')"
    proofs=$("${pin[@]}" "$(dirname "$app")/bench/orvel-proofs-alone" "$ORVEL_OS_WORKSPACE_ROOT")
    echo "proofs_alone_us $(awk -v s="$proofs" 'BEGIN { printf "%d", s * 1e6 }')"
  fi
  begin=$(now_us)
  exec {out}< <(exec "${pin[@]}" "$app" --browser-shell)
  pid=$!
  read -r line <&"$out" || true
  took=$(($(now_us) - begin))
  if [ "$memory" = 1 ]; then
    sleep 10
    awk '/^VmHWM:/ { print "peak_rss_kb", $2 } /^VmRSS:/ { print "idle_rss_kb", $2 }' "/proc/$pid/status"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  case "$line" in "ORVEL OS browser shell: "*) ;; *) echo "startup_seasoned: unexpected line: $line" >&2; exit 1 ;; esac
  echo "start_us $took"
  exit 0
fi

# --seed: only make the seasoned folder (when missing) and print its path, for the
# benchmarks that start the app on it in other ways.
only_seed=0
if [ "${1:-}" = --seed ]; then only_seed=1; shift; fi
build="$(cd "${1:-build}" && pwd)"
runs="${2:-5}"
cpu="${3:-0}"
scale="${4:-1}"
# Not pinned means every processor, also when started pinned (scripts/bench pins each measure).
[ "$cpu" != none ] || taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null
app="$build/orvel-os"
seeder="$build/bench/orvel-seasoned-workspace"
for needed in "$app" "$seeder" "$build/bench/orvel-proof-floor" "$build/bench/orvel-proofs-alone"; do
  [ -x "$needed" ] || { echo "startup_seasoned: $needed is missing" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "startup_seasoned: sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }

# Runs a command in a folder's environment and keyring, as the app would run there.
in_folder() { # folder, command...
  local folder=$1; shift
  { cat "$folder/keyring-password"; echo; } | env -i PATH="$PATH" LANG=C.UTF-8 HOME="$folder/home" \
    TMPDIR="${TMPDIR:-/tmp}" XDG_DATA_HOME="$folder/data" XDG_STATE_HOME="$folder/state" \
    XDG_CONFIG_HOME="$folder/config" XDG_CACHE_HOME="$folder/cache" XDG_RUNTIME_DIR="$folder/runtime" \
    ORVEL_OS_WORKSPACE_ROOT="$folder/workspace" ORVEL_SINGLE_INSTANCE_PORT=$((20000 + RANDOM % 20000)) \
    bash "$here/scripts/private-keyring" --quiet -- "$@" 2> >(grep -v '^dbus-daemon' >&2)
}

# A seeded folder, made once per version of the generator's sources and scale
# (at scale 1 seeding takes half an hour on a shared machine; remove bench-cache/
# to make them afresh); the app's first start on it, which takes the
# pre-migration backup, comes with it.
cache="$build/bench-cache"
stamp="$(cat "$here"/bench/seasoned/* | sha256sum | cut -c1-16)-$scale"
seeded() { # name, seeder arguments...
  local name=$1; shift
  local folder="$cache/startup-$name-$stamp"
  if [ ! -f "$folder/ready" ]; then
    rm -rf "$cache"/startup-"$name"-* && mkdir -p "$folder"/{home,data,state,config,cache}
    install -d -m 700 "$folder/runtime"
    head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$folder/keyring-password"
    echo "startup_seasoned: seeding the $name workspace (kept in $cache)" >&2
    in_folder "$folder" "$seeder" --workspace "$folder/workspace" "$@" >"$folder/seeded.tsv"
    in_folder "$folder" bash "$self" --one-start "$app" none 0 >/dev/null
    touch "$folder/ready"
  fi
  echo "$folder"
}
seasoned_seed=$(seeded seasoned --scale "$scale")
if ((only_seed)); then echo "$seasoned_seed"; exit 0; fi
empty_seed=$(seeded empty --empty)

value() { awk -v k="$1" '$1 == k { print $2 }'; }

empties=() seasoneds=() checks=() floors=() proofs=() peaks=() idles=()
for ((i = 0; i < runs; i++)); do
  empties+=("$(in_folder "$empty_seed" bash "$self" --one-start "$app" "$cpu" 0 | value start_us)")
  out=$(in_folder "$seasoned_seed" bash "$self" --one-start "$app" "$cpu" 1 1)
  checks+=("$(value quick_check_us <<<"$out")")
  floors+=("$(value proof_floor_us <<<"$out")")
  proofs+=("$(value proofs_alone_us <<<"$out")")
  seasoneds+=("$(value start_us <<<"$out")")
  peaks+=("$(value peak_rss_kb <<<"$out")")
  idles+=("$(value idle_rss_kb <<<"$out")")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
list_ms() { local v out=(); for v in "$@"; do out+=("$(ms "$v")"); done; echo "${out[*]}"; }
empty=$(median "${empties[@]}")
seasoned=$(median "${seasoneds[@]}")
check=$(median "${checks[@]}")
budget=$((2 * empty + check))
least=$((2 * empty + $(median "${floors[@]}")))
alone=$((2 * empty + $(median "${proofs[@]}")))
peak=$(median "${peaks[@]}")
idle=$(median "${idles[@]}")
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb * 1024 / 1e6 }'; }
{
  echo "browser shell, start to ready line, seasoned workspace: median $(ms "$seasoned") ms over $runs runs ($(list_ms "${seasoneds[@]}"))"
  echo "the same, empty workspace: median $(ms "$empty") ms ($(list_ms "${empties[@]}"))"
  echo "sqlite3 quick_check of the seasoned orvel.db: median $(ms "$check") ms ($(list_ms "${checks[@]}"))"
  awk -v s="$seasoned" -v b="$budget" 'BEGIN { printf "seasoned start: %.2f x the budget of 2 x empty + quick_check (goal <= 1)\n", s / b }'
  echo "least work of the seasoned start's proof (every sealed value read, as many ciphertexts opened), with 2 x empty: median $(ms "$least") ms ($(list_ms "${floors[@]}") without)"
  echo "the start's two proofs alone (every continuity value opened to JSON, every Quarn value authenticated), with 2 x empty: median $(ms "$alone") ms ($(list_ms "${proofs[@]}") without)"
  echo "seasoned start, peak RSS: median $(mb "$peak") MB; RSS idle ten seconds after the ready line: median $(mb "$idle") MB (goal: peak <= 2 x idle)"
} >&2
seconds() { awk -v us="$1" 'BEGIN { printf "%.6f", us / 1e6 }'; }
printf 'start_to_ready_empty\t%s\n' "$(seconds "$empty")"
printf 'start_to_ready_seasoned\t%s\n' "$(seconds "$seasoned")"
printf 'quick_check_seasoned\t%s\n' "$(seconds "$check")"
printf 'start_budget_seasoned\t%s\n' "$(seconds "$budget")"
printf 'start_least_proof_seasoned\t%s\n' "$(seconds "$least")"
printf 'start_proofs_alone_seasoned\t%s\n' "$(seconds "$alone")"
printf 'start_peak_rss_seasoned\t%s\n' "$((peak * 1024))"
printf 'idle_rss_seasoned\t%s\n' "$((idle * 1024))"
