#!/usr/bin/env bash
# Runs a program on the private session bus that dbus-run-session started, with a
# GNOME Keyring of its own, so the core keeps its secrets in a real Secret Service.
# The keyring password is the first line of standard input (never an argument).
# Usage: dbus-run-session -- bash with-private-keyring.sh <pid file> <program> [arguments...]
# The pid file receives the program's process id, so the caller can stop it alone.
set -euo pipefail
pid_file=$1
shift
IFS= read -r password || true
eval "$(printf '%s\n' "$password" | gnome-keyring-daemon --unlock --components=secrets)"
unset password
# The daemon answers before it owns its bus name; a client asking in between
# would have the bus start a second daemon, locked.
gdbus wait --session --timeout 10 org.freedesktop.secrets
printf '%s\n' "$$" >"$pid_file"
exec "$@" </dev/null
