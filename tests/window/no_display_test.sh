#!/bin/sh
# `zorvik` with no subcommand and no display: exit 1 with one line that
# names browser mode. Usage: no_display_test.sh PATH_TO_ZORVIK
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(env -u DISPLAY -u WAYLAND_DISPLAY ZORVIK_HOME="$home" "$1" 2>&1 < /dev/null)
status=$?
printf '%s\n' "$out"
[ "$status" = 1 ] || { echo "FAIL: exit $status, expected 1"; exit 1; }
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || { echo "FAIL: more than one line"; exit 1; }
printf '%s' "$out" | grep -q 'zorvik --browser' || { echo "FAIL: browser mode not named"; exit 1; }
