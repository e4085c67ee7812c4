#!/usr/bin/env bash
# The page on an empty workspace and on a seasoned one (bench/seasoned/: months of use made
# through the core's own writers), in the same run: every screen of the rail clicked through
# in headless Chromium, the time to the settled screen and the longest task
# (frontend/tests/bench/railBench.ts), then the longest pause while a planning answer streams in,
# and the longest task of opening the page. Prints the lines "<name>\t<seconds>" that scripts/bench
# reads, named settle_<empty|seasoned>_<size>_<screen>, task_..., pause_<empty|seasoned>_<size>_streaming,
# task_..._streaming and task_<empty|seasoned>_<size>_open, and a table on stderr.
# Usage: bench/page_bench.sh [build-dir] [cpus] [sizes] [scale] [-- railBench options...]
#   cpus: the processors the core and Chromium share, default all; sizes: default 1440x900,1280x800,1024x700;
#   scale: the seeder's --scale, default 1 (smaller for a quick look while working on a screen);
#   after "--", options for railBench.ts itself (--screens Projects,Stack --rounds 5 --profile DIR ...)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-all}"
sizes="${3:-1440x900,1280x800,1024x700}"
scale="${4:-1}"
shift $(($# < 4 ? $# : 4))
[ "${1:-}" = -- ] && shift
seeder="$build/bench/orvel-seasoned-workspace"
for needed in "$build/orvel-os" "$seeder" "$build/tests/fixtures/orvel-fake-account-service"; do
  [ -x "$needed" ] || { echo "page_bench: $needed is missing" >&2; exit 1; }
done

store="$build/bench/page-workspaces"
# A workspace names its own folder (its account session among them), so it is opened at the path it
# was made at: both are made in live/, kept aside, and copied back there for each run. One run at a
# time holds live/.
live="$store/live"
mkdir -p "$store"
exec 9>"$store/lock"
flock 9
trap 'rm -rf "$live"' EXIT
# Each folder as the page tests lay one out: the keyring under data/, opened with the password
# in keyring-password, so the core the bench starts reads what the seeder wrote.
make_folder() { # parent, name, seeder arguments...
  local folder="$1/$2"; shift 2
  mkdir -p "$folder"/{home,data,state,config,cache}
  install -d -m 700 "$folder/runtime"
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$folder/keyring-password"
  { cat "$folder/keyring-password"; echo; } | env -i PATH="$PATH" LANG=C.UTF-8 HOME="$folder/home" TMPDIR="${TMPDIR:-/tmp}" \
    XDG_DATA_HOME="$folder/data" XDG_STATE_HOME="$folder/state" XDG_CONFIG_HOME="$folder/config" \
    XDG_CACHE_HOME="$folder/cache" XDG_RUNTIME_DIR="$folder/runtime" ORVEL_OS_WORKSPACE_ROOT="$folder/workspace" \
    taskset -c "0-$(($(nproc --all) - 1))" bash "$here/scripts/private-keyring" --quiet -- "$seeder" --workspace "$folder/workspace" "$@" >"$folder/seeded.tsv"
}
# Seeding takes minutes at scale 1: both folders are made once per version of the seeder's sources
# and scale, kept, and each run works on copies of them, so the core's own writes during a run never
# reach the next one. A core rebuilt since opens them as a user's workspace made by an earlier
# build; remove build/bench/page-workspaces to make them anew.
kept="$store/$(cat "$here"/bench/seasoned/*.cpp "$here"/bench/seasoned/*.h | sha256sum | cut -c1-16)-$scale"
if [ ! -d "$kept" ]; then
  # Only the newest pair is kept.
  find "$store" -mindepth 1 -maxdepth 1 ! -name lock -exec rm -rf {} +
  mkdir -p "$live"
  # The two are made side by side: they share nothing but the machine.
  make_folder "$live" empty --empty & empty_made=$!
  make_folder "$live" seasoned --scale "$scale" & seasoned_made=$!
  made=0
  wait "$empty_made" || made=$?
  wait "$seasoned_made" || made=$?
  [ "$made" = 0 ] || exit "$made"
  mkdir -p "$kept.making"
  cp -a "$live/empty" "$live/seasoned" "$kept.making/"
  mv "$kept.making" "$kept"
fi
# The measure runs on the processors asked for; the seeding before it uses them all, whatever this
# script was pinned to.
if [ "$cpus" = all ]; then taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null; else taskset -p -c "$cpus" $$ >/dev/null; fi
rm -rf "$live" && mkdir -p "$live"
cp -a "$kept/empty" "$kept/seasoned" "$live/"
empty="$live/empty"
seasoned="$live/seasoned"
cd "$here/frontend"
# Each run in a network namespace with only loopback up: the account service and the model
# provider are stand-ins on loopback, and nothing the page or the core asks for leaves the computer.
for run in "empty:$empty:0" "seasoned:$seasoned:200"; do
  IFS=: read -r label folder sessions <<<"$run"
  ORVEL_E2E_BINARY="$build/orvel-os" unshare -n sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' sh \
    npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/railBench.ts -- \
    --folder "$folder" --label "$label" --sizes "$sizes" --planning-sessions "$sessions" "$@"
done
