#!/usr/bin/env bash
# The Teams board in the desktop window adopting four progress events of 32 teams with 200
# snapshots each, beside a board of one team of one (bench/teams_progress_desktop.cpp): the window,
# its web process and a private Xvfb pinned to one core. Lines "<name>\t<seconds>" on stdout,
# named one_core_desktop_teams_<empty|long>_<longest_pause|longest_frame_gap>.
# Usage: bench/teams_progress_desktop.sh [build-dir] [rounds] [cpu]
#   cpu: the processor, default the last
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-3}"
core="${3:-$(($(nproc --all) - 1))}"
program="$build/bench/teams_progress_desktop"
[ -x "$program" ] || { echo "teams_progress_desktop: $program is missing" >&2; exit 1; }
# A private X server of its own, on the same core as the window.
env -u DISPLAY taskset -c "$core" "$program" "$rounds" one_core_
