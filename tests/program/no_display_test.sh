#!/usr/bin/env bash
# Without any display the program cannot build its application: status 101 and the build-failure
# text on standard error, and no window.
#   no_display_test.sh PROGRAM
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" \
  "$program" >"$work/stdout" 2>"$work/stderr"
status=$?
if [ "$status" -ne 101 ]; then
  echo "FAIL: status $status, expected 101" >&2; cat "$work/stderr" >&2; exit 1
fi
if ! grep -q '^error while building quillaret desktop application: ' "$work/stderr"; then
  echo "FAIL: no build-failure text" >&2; cat "$work/stderr" >&2; exit 1
fi
echo "ok: status 101 with: $(head -n 1 "$work/stderr")"
