#!/usr/bin/env bash
# The page on an empty workspace and on a seasoned one (bench/seasoned/: months of use made
# through the core's own writers), in the same run: every screen of the rail clicked through
# in headless Chromium, the time to the settled screen and the longest task
# (frontend/tests/bench/railBench.ts), then the longest pause while a planning answer streams in,
# and the longest task of opening the page. Prints the lines "<name>\t<seconds>" that scripts/bench
# reads, named settle_<empty|seasoned>_<size>_<screen>, task_..., pause_<empty|seasoned>_<size>_streaming,
# task_..._streaming and task_<empty|seasoned>_<size>_open, and a table on stderr.
# Usage: bench/page_bench.sh [build-dir] [cpus] [sizes] [scale]
#   cpus: the processors the core and Chromium share, default all; sizes: default 1440x900,1280x800,1024x700;
#   scale: the seeder's --scale, default 1 (smaller for a quick look while working on a screen)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-all}"
sizes="${3:-1440x900,1280x800,1024x700}"
scale="${4:-1}"
seeder="$build/bench/orvel-seasoned-workspace"
for needed in "$build/orvel-os" "$seeder" "$build/tests/fixtures/orvel-fake-account-service"; do
  [ -x "$needed" ] || { echo "page_bench: $needed is missing" >&2; exit 1; }
done
# A page and its core need more than the one processor the other benchmarks get.
if [ "$cpus" = all ]; then taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null; else taskset -p -c "$cpus" $$ >/dev/null; fi

root="$(mktemp -d)"
making=""
trap 'rm -rf "$root" ${making:+"$making"}' EXIT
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
    bash "$here/scripts/private-keyring" --quiet -- "$seeder" --workspace "$folder/workspace" "$@" >"$folder/seeded.tsv"
}
# Seeding takes long at scale 1 (half an hour on a shared machine): both folders are made once per
# seeder binary and scale, kept under the build folder, and each run works on copies of them, so the
# core's own writes during a run never reach the next one.
kept="$build/bench/page-workspaces/$(sha256sum "$seeder" | cut -c1-16)-$scale"
if [ ! -d "$kept" ]; then
  making="$build/bench/page-workspaces.making.$$"
  rm -rf "$making" && mkdir -p "$making"
  make_folder "$making" empty --empty
  make_folder "$making" seasoned --scale "$scale"
  # Only the newest pair is kept.
  rm -rf "$build/bench/page-workspaces" && mkdir -p "$build/bench/page-workspaces"
  mv "$making" "$kept"
  making=""
fi
cp -a "$kept/empty" "$root/empty"
cp -a "$kept/seasoned" "$root/seasoned"
empty="$root/empty"
seasoned="$root/seasoned"
cd "$here/frontend"
# Each run in a network namespace with only loopback up: the account service and the model
# provider are stand-ins on loopback, and nothing the page or the core asks for leaves the computer.
for run in "empty:$empty:0" "seasoned:$seasoned:200"; do
  IFS=: read -r label folder sessions <<<"$run"
  ORVEL_E2E_BINARY="$build/orvel-os" unshare -n sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' sh \
    npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/railBench.ts -- \
    --folder "$folder" --label "$label" --sizes "$sizes" --planning-sessions "$sessions"
done
