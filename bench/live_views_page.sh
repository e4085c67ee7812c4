#!/usr/bin/env bash
# The live views on long histories beside empty ones, in the same run, in headless Chromium:
# Coding, Messages, Automations, the orb's Quarn turn and the planning chat against the real core
# (frontend/tests/bench/liveViewsBench.ts, inside namespaces of their own), then the Teams board
# adopting four whole-state progress events (bench/teams_progress_page.sh). Prints the lines
# "<name>\t<seconds>" that scripts/bench reads: <view>_<empty|long>_<longest_pause|longest_task|long_tasks>,
# the orb's orb_<empty|long>_<core_cpu|polls|whole_reads>, the planning chat's
# planning[_one_core]_<short|long>_<longest_pause|longest_task|long_tasks> and the Teams rows' teams_progress_*.
# Usage: bench/live_views_page.sh [build-dir] [runs] [cpu]
#   cpu: the processor of the one-core runs, default the last
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
runs="${2:-3}"
one_core="${3:-$(($(nproc --all) - 1))}"
for needed in "$build/orvel-os" "$build/tests/fixtures/orvel-fake-account-service" "$build/tests/fixtures/orvel-strict-provider-server"; do
  [ -x "$needed" ] || { echo "live_views_page: $needed is missing" >&2; exit 1; }
done
# A page, its core and the CLI need more than the one processor the other benchmarks get.
taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null
cd "$here/frontend"
ORVEL_E2E_BINARY="$build/orvel-os" npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/liveViewsBench.ts --runs "$runs" --one-core "$one_core"
bash "$here/bench/teams_progress_page.sh" "$runs"
