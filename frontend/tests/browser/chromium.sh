#!/bin/sh
# The Chromium the page tests drive. Chromium heeds only the last --disable-features it
# is given, so the list Playwright passes and the harness's own are joined into one.
disabled=""
for arg do
  shift
  case $arg in
    --disable-features=*) disabled="${disabled:+$disabled,}${arg#--disable-features=}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "${ORVEL_TEST_CHROMIUM:-/usr/bin/chromium}" "$@" ${disabled:+"--disable-features=$disabled"}
