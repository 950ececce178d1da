#!/usr/bin/env bash
# The real program under Xvfb ends on SIGTERM, SIGINT and SIGHUP as it does when its window is
# closed: status 0, the window's last position written to the geometry file, the hand-over
# socket and lock file removed, and the next start comes up as the first instance again.
# Run through tests/support/with_display.sh.
#   signal_test.sh PROGRAM
set -euo pipefail
. "$(dirname "$0")/../support/program_window.sh"
program=$1
program_test_home
socket="$XDG_RUNTIME_DIR/com.quillaret.desktop.sock"
lock="$XDG_RUNTIME_DIR/com.quillaret.desktop.lock"

# Starts the program and waits for its window; sets $pid and $window.
start() {
  QUILLARET_SPIKE_LOCAL=1 "$program" >"$work/stdout" 2>"$work/stderr" &
  pid=$!
  window=$(wait_for_main_window "$pid" 300) || fail "no main window"
  [ -S "$socket" ] || fail "the first instance has no hand-over socket"
}

# Ends the running program with `signal` and checks how it ended.
end_with() {
  local signal=$1 x=$2 y=$3
  # Moved first, so that the geometry file shows whether the window was captured at the end.
  # The program asks the X server where its window is when it ends: once the server has it
  # there, the signal may come.
  local before
  before=$(xwininfo -id "$window" | awk '/Absolute upper-left/ {printf "%s ", $4}')
  xdotool windowmove "$window" "$x" "$y"
  for _ in $(seq 1 50); do
    [ "$(xwininfo -id "$window" | awk '/Absolute upper-left/ {printf "%s ", $4}')" != "$before" ] && break
    sleep 0.1
  done
  kill "-$signal" "$pid"
  local status=0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 10 s after SIG$signal"
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after SIG$signal"
  [ ! -e "$socket" ] || fail "the socket is left after SIG$signal"
  [ ! -e "$lock" ] || fail "the lock file is left after SIG$signal"
  grep -qx "  \"x\": $x," "$state" && grep -qx "  \"y\": $y," "$state" \
    || fail "the geometry file does not hold the last position $x,$y after SIG$signal: $(cat "$state")"
  echo "ok: SIG$signal ended it with status 0, the geometry written, socket and lock removed"
}

# Each start comes right after the previous end: it must find nothing in its way.
start; end_with TERM 300 200
start; end_with INT 260 150
start; end_with HUP 340 180
start
grep -qx '\[desktop\]\[boot\] Loading local Day-1 Spike harness (web/spike.html)' "$work/stdout" \
  || fail "the start after the signals did not boot"
end_with TERM 280 170
