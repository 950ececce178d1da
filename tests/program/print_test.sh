#!/usr/bin/env bash
# The print dialog does not hold the program: with it open (Ctrl+P in the main window), SIGTERM
# still ends the program at once, with status 0 and the window's last position written.
# Run through tests/support/with_display.sh.
#   print_test.sh PROGRAM
set -euo pipefail
. "$(dirname "$0")/../support/program_window.sh"
program=$1
program_test_home

QUILLARET_SPIKE_LOCAL=1 "$program" >"$work/stdout" 2>"$work/stderr" &
pid=$!
window=$(wait_for_main_window "$pid" 300) || fail "no main window"

# Moved first, so that the geometry file shows that the window was captured at the end.
before=$(xwininfo -id "$window" | awk '/Absolute upper-left/ {printf "%s ", $4}')
xdotool windowmove "$window" 310 190
for _ in $(seq 1 50); do
  [ "$(xwininfo -id "$window" | awk '/Absolute upper-left/ {printf "%s ", $4}')" != "$before" ] && break
  sleep 0.1
done

dialog=""
for _ in $(seq 1 100); do
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+p
  for _ in $(seq 1 10); do
    dialog=$(xdotool search --onlyvisible --name '^Drucken$' 2>/dev/null | head -n 1 || true)
    [ -n "$dialog" ] && break 2
    sleep 0.1
  done
done
[ -n "$dialog" ] || fail "no print dialog after Ctrl+P"
kill -0 "$pid" 2>/dev/null || fail "the program ended when the print dialog opened"

kill -TERM "$pid"
status=0
ended=0
# Two seconds in tenths.
for _ in $(seq 1 20); do
  kill -0 "$pid" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
[ "$ended" -eq 1 ] || fail "still running 2 s after SIGTERM with the print dialog open"
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -qx '  "x": 310,' "$state" && grep -qx '  "y": 190,' "$state" \
  || fail "the geometry file does not hold the last position 310,190: $(cat "$state" 2>/dev/null)"
echo "ok: SIGTERM with the print dialog open ended the program with status 0, the geometry written"
