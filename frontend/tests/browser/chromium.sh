#!/bin/sh
# The Chromium the page tests drive: the same build's headless shell, which draws the page
# with the same engine and without the full browser's display compositor and UI, for about a
# fifth less CPU across the page tests. Chromium heeds only the last --disable-features it
# is given, so the list Playwright passes and the harness's own are joined into one.
disabled=""
for arg do
  shift
  case $arg in
    --disable-features=*) disabled="${disabled:+$disabled,}${arg#--disable-features=}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "${ORVEL_TEST_CHROMIUM:-/usr/lib/chromium/chromium-headless-shell}" "$@" ${disabled:+"--disable-features=$disabled"}
