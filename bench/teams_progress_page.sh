#!/usr/bin/env bash
# The Teams board adopting four progress events of 32 teams with 200 snapshots
# each, in headless Chromium against the page tests' production build: the page's
# longest task and longest pause between frames, beside the longest task of only
# parsing the same four texts in the same run; then the same with Chromium and the page pinned to
# one core (names prefixed "one_core_"). Lines "<name>\t<seconds>" on stdout.
# Usage: bench/teams_progress_page.sh [rounds]
set -euo pipefail
rounds="${1:-3}"
cd "$(dirname "$0")/../frontend"
env -u NODE_ENV node node_modules/vite/bin/vite.js build --outDir test-output/dist --emptyOutDir --logLevel warn >&2
npx vite-node --config tests/browser/bench/vite.config.ts tests/bench/teamsProgressBench.ts "$rounds"
# At the priorities a user's Chromium gets: run as root it would raise its browser and display
# compositor threads above the page's, which on one core then hold the page's thread off.
as_user=()
[ "$(id -u)" != 0 ] || as_user=(setpriv --bounding-set -sys_nice)
"${as_user[@]}" taskset -c "$(($(nproc --all) - 1))" npx vite-node --config tests/browser/bench/vite.config.ts tests/bench/teamsProgressBench.ts "$rounds" one_core_
