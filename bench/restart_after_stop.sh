#!/usr/bin/env bash
# The browser shell's start on the seasoned workspace (bench/seasoned/) after the app was
# stopped with TERM while a planning answer streamed in, beside a plain start of the same
# workspace in the same run (frontend/tests/bench/restartAfterStop.ts): from process start to
# the ready line. Prints the lines "<name>\t<seconds>" that scripts/bench reads
# (restart_after_stop, start_plain) and a summary on stderr.
# Usage: bench/restart_after_stop.sh [build-dir] [runs] [scale]
#   runs: default 5; scale: the seeder's --scale, default 1.
# The folder is the one bench/startup_seasoned.sh seeds and keeps in the build tree. The runs
# write to it (each stop leaves an interrupted answer) in place, since the workspace names its
# own folder in its files; the copy taken before is put back at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
runs="${2:-5}"
scale="${3:-1}"
for needed in "$build/orvel-os" "$build/bench/orvel-seasoned-workspace"; do
  [ -x "$needed" ] || { echo "restart_after_stop: $needed is missing" >&2; exit 1; }
done
folder=$(bash "$here/bench/startup_seasoned.sh" --seed "$build" 1 none "$scale")
kept="$folder.as-found"
rm -rf "$kept"
cp -a "$folder" "$kept"
trap 'rm -rf "$folder" && mv "$kept" "$folder"' EXIT
# The page and the core get every processor, as on a user's machine, whatever pinning this was started with.
taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null
cd "$here/frontend"
# In a network namespace with only loopback up: the model is a stand-in on loopback, and
# nothing the page or the core asks for leaves the computer.
ORVEL_E2E_BINARY="$build/orvel-os" unshare -n sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' sh \
  npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/restartAfterStop.ts -- --folder "$folder" --runs "$runs"
