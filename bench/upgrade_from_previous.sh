#!/usr/bin/env bash
# An upgrade measured on a workspace the previous build wrote: what it holds reads
# back the same in today's build, and the calls during the memory search index's
# rebuild that the upgrade starts, beside the same calls once it is done.
#
#   bench/upgrade_from_previous.sh seed OLD_TREE OUT [MEMORY QUARN OVERWATCH]
#     builds orvel-upgrade-seed and orvel-os in OLD_TREE/build (a checkout of the
#     previous build, configured as CI does; the seeder's source is copied in when
#     it lacks one), writes OUT/workspace with its keyring in OUT/keyring (default
#     5,002 memory facts, 100 Quarn conversations, 5,000 Overwatch events), reads it
#     back with that build into OUT/reference.json, and keeps both as found in OUT/as-found.
#   bench/upgrade_from_previous.sh measure NEW_BUILD OUT [RUNS] [CPUS]
#     from OUT/as-found each time: opens it with NEW_BUILD/orvel-os, compares what
#     it reads with OUT/reference.json and times the rebuild; then RUNS trials
#     (default 3) of a memory save, a document save, a Quarn read and an Overwatch
#     read right after the start during the rebuild, and as many on the workspace
#     once rebuilt (kept in OUT/rebuilt), pinned to CPUS (default 4,5).
#     The medians and their ratios go to standard output as "<name>\t<value>" lines.
#
# The workspace keeps its keys and account session in the keyring it was made in
# and names its own folder in a few files, so both are put back at the same paths.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
calls="$here/bench/upgrade_calls.py"

usage() { sed -n 's/^#   bench/usage: bench/p' "${BASH_SOURCE[0]}" >&2; exit 2; }

# Runs a command inside a private keyring on OUT/keyring.
in_keyring() { # out command...
  local out=$1; shift
  mkdir -p "$out/keyring"
  printf 'orvel-bench\n' | bash "$here/scripts/private-keyring" --folder "$out/keyring" --quiet -- "$@"
}

# OUT/workspace, OUT/workspace.tsv and OUT/keyring as they were kept in FROM.
put_back() { # out from
  rm -rf "$1/workspace" "$1/keyring"
  cp -a "$2/workspace" "$2/keyring" "$1/"
  cp "$2/workspace.tsv" "$1/workspace.tsv"
}
keep() { # out to
  rm -rf "$2"; mkdir -p "$2"
  cp -a "$1/workspace" "$1/keyring" "$1/workspace.tsv" "$2/"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "nan"}'; }

seed() {
  local tree out memory=${3:-5002} quarn=${4:-100} overwatch=${5:-5000}
  tree="$(cd "$1" && pwd)"; out="$(mkdir -p "$2" && cd "$2" && pwd)"
  [ -d "$tree/build" ] || { echo "upgrade_from_previous: configure $tree/build first, as CI does" >&2; exit 1; }
  [ ! -e "$out/workspace" ] || { echo "upgrade_from_previous: $out/workspace exists" >&2; exit 1; }
  if [ ! -f "$tree/bench/seasoned/upgrade_seed_main.cpp" ]; then
    cp "$here/bench/seasoned/upgrade_seed_main.cpp" "$tree/bench/seasoned/"
    cat >>"$tree/bench/seasoned/CMakeLists.txt" <<'EOF'

add_executable(orvel-upgrade-seed upgrade_seed_main.cpp)
target_link_libraries(orvel-upgrade-seed PRIVATE orvel_seasoned)
orvel_link_every_area(orvel-upgrade-seed)
set_target_properties(orvel-upgrade-seed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
EOF
  fi
  cmake --build "$tree/build" -j 4 --target orvel-upgrade-seed orvel-os >&2
  local began=$SECONDS
  in_keyring "$out" env -u DISPLAY -u WAYLAND_DISPLAY "$tree/build/bench/orvel-upgrade-seed" --workspace "$out/workspace" \
    --memory "$memory" --quarn "$quarn" --overwatch "$overwatch" >/dev/null
  echo "seeded in $((SECONDS - began)) s" >&2
  in_keyring "$out" python3 "$calls" reference "$tree/build/orvel-os" "$out/workspace" "$out/reference.json"
  keep "$out" "$out/as-found"
}

measure() {
  local build out runs=${3:-3} cpus=${4:-4,5}
  build="$(cd "$1" && pwd)"; out="$(cd "$2" && pwd)"
  local app="$build/orvel-os"
  [ -x "$app" ] || { echo "upgrade_from_previous: $app is missing" >&2; exit 1; }
  [ -d "$out/as-found" ] || { echo "upgrade_from_previous: $out/as-found is missing (seed first)" >&2; exit 1; }
  uptime >&2
  # The first open: the upgrade itself, what reads back, the whole rebuild.
  put_back "$out" "$out/as-found"
  in_keyring "$out" python3 "$calls" check "$app" "$out/workspace" "$out/reference.json" | sed 's/^/upgrade_/'
  keep "$out" "$out/rebuilt"
  # The first commit of a start pays for copying a long write-ahead log into the
  # store; the upgrade's start copies its own (the rebuild's writes would leave
  # one here), so each side's first save starts from a settled memory store.
  find "$out/rebuilt/workspace/system/memory" -name orvel.db -exec sqlite3 {} "PRAGMA wal_checkpoint(TRUNCATE)" \; >/dev/null
  # Trials: each from the workspace as found (the rebuild starts with the open),
  # beside each from the workspace once rebuilt.
  local trials="$out/trials.tsv"
  : >"$trials"
  for ((run = 0; run < runs; run++)); do
    for state in as-found rebuilt; do
      put_back "$out" "$out/$state"
      in_keyring "$out" python3 "$calls" trial "$app" "$out/workspace" "$out/reference.json" "$cpus" |
        sed "s/^/$state\t/" >>"$trials"
    done
  done
  put_back "$out" "$out/as-found"
  uptime >&2
  # A trial whose rebuild had ended before its last call did not measure beside it.
  awk -F'\t' '$1 == "as-found" && $2 == "rebuilding_after" && $3 != 1 {n++} END {print "trials_rebuild_ended_early\t" n+0}' "$trials"
  for name in memory_save_s document_save_s quarn_read_s overwatch_read_s start_to_ready_s longest_call_s; do
    local during none
    during=$(awk -F'\t' -v n="$name" '$1 == "as-found" && $2 == n {print $3}' "$trials" | median)
    none=$(awk -F'\t' -v n="$name" '$1 == "rebuilt" && $2 == n {print $3}' "$trials" | median)
    printf '%s_during_rebuild\t%s\n%s_no_rebuild\t%s\n%s_ratio\t%s\n' "$name" "$during" "$name" "$none" "$name" \
      "$(awk -v a="$during" -v b="$none" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "nan"}')"
  done
  awk -F'\t' '$2 == "longest_call_s" && $3 > m {m = $3} END {print "longest_call_any_trial_s\t" m+0}' "$trials"
}

case "${1:-}" in
  seed) [ $# -ge 3 ] || usage; shift; seed "$@" ;;
  measure) [ $# -ge 3 ] || usage; shift; measure "$@" ;;
  *) usage ;;
esac
