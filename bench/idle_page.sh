#!/usr/bin/env bash
# An idle page on every screen of the rail, with motion allowed and with reduced motion, through
# the browser shell of the real core in headless Chromium (frontend/tests/bench/idlePageBench.ts):
# the CPU its renderer and GPU processes use over 10 s once the quiet spell after the click is
# over, beside the same screen with nothing moving (reduced motion, every animation paused, no
# frame callback run, the reactor held still), and the longest task of the visit. Prints the lines
# "<name>\t<number>" that scripts/bench reads: idle_cpu_<motion|reduced>_<screen> and
# idle_still_cpu_... (the fraction of one core), idle_task_... and idle_open_task_... (seconds).
# Usage: bench/idle_page.sh [build-dir] [cpus] [screens]
#   cpus: the processors the core and Chromium share, default all; screens: default every one
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-all}"
screens="${3:-}"
for needed in "$build/orvel-os" "$build/tests/fixtures/orvel-fake-account-service"; do
  [ -x "$needed" ] || { echo "idle_page: $needed is missing" >&2; exit 1; }
done
if [ "$cpus" = all ]; then taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null; else taskset -p -c "$cpus" $$ >/dev/null; fi
cd "$here/frontend"
# In a network namespace with only loopback up: the account service is a stand-in on loopback,
# and nothing the page or the core asks for leaves the computer.
ORVEL_E2E_BINARY="$build/orvel-os" unshare -n sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' sh \
  npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/idlePageBench.ts -- ${screens:+--screens "$screens"}
