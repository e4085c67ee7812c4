#!/usr/bin/env bash
# Twenty saved machines that never answer beside none, in the same run, through the browser shell
# of the real core in headless Chromium (frontend/tests/bench/silentMachinesBench.ts): Teams and
# Runtimes settled after their clicks, and Vault's first answer after its click while every check
# still waits. Prints the lines "<name>\t<seconds>" that scripts/bench reads,
# silent_machines_<none|silent>_<teams|runtimes|vault>_settled.
# Usage: bench/silent_machines_page.sh [build-dir] [rounds] [cpus]
#   cpus: the processors the core and Chromium share, default all
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-3}"
cpus="${3:-all}"
for needed in "$build/orvel-os" "$build/tests/fixtures/orvel-fake-account-service"; do
  [ -x "$needed" ] || { echo "silent_machines_page: $needed is missing" >&2; exit 1; }
done
if [ "$cpus" = all ]; then taskset -p -c "0-$(($(nproc --all) - 1))" $$ >/dev/null; else taskset -p -c "$cpus" $$ >/dev/null; fi
cd "$here/frontend"
# In a network namespace with only loopback up: the silent machines listen on its port 22, and
# nothing the page or the core asks for leaves the computer.
ORVEL_E2E_BINARY="$build/orvel-os" unshare -n sh -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' sh \
  npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/silentMachinesBench.ts -- "$rounds"
