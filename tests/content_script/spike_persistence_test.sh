#!/usr/bin/env bash
# The test page of the real program keeps its counter across a restart: the first start counts
# 1, the second start, with the same per-user folders, counts on to 2. The page mirrors its log
# to standard output through the page global, which is how the counter is read here. Run
# through tests/support/with_display.sh.
#   spike_persistence_test.sh PROGRAM
set -euo pipefail
. "$(dirname "$0")/../support/program_window.sh"
program=$1
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true' EXIT

fail() { echo "FAIL: $*" >&2; cat "$work"/stdout-* "$work"/stderr-* >&2 2>/dev/null || true; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Starts the program, presses the counter button with the keyboard as a user would (the header
# link first, then the button) and waits for the page's log line; closes the window.
count_once() {
  local run=$1 expected=$2 window=""
  local line="[desktop][js] Persistenz aktualisiert (count=$expected)"
  QUILLARET_SPIKE_LOCAL=1 "$program" >"$work/stdout-$run" 2>"$work/stderr-$run" &
  pid=$!
  window=$(wait_for_main_window "$pid") || fail "run $run: no main window"
  # The page is ready once it has drawn its white cards; then focus it by a click on its margin.
  local x y
  x=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $4}')
  for attempt in $(seq 1 40); do
    xdotool mousemove $((x + 20)) $((y + 300)) click 1
    xdotool key Tab Tab space
    for _ in $(seq 1 10); do
      grep -qxF "$line" "$work/stdout-$run" && break 2
      sleep 0.1
    done
    sleep 0.5
  done
  grep -qxF "$line" "$work/stdout-$run" || fail "run $run: no line '$line'"
  [ "$(grep -c 'Persistenz aktualisiert' "$work/stdout-$run")" -eq 1 ] \
    || fail "run $run: the counter was pressed more than once"
  wmctrl -i -c "$window"
  wait "$pid" || fail "run $run: exit status $?"
  pid=""
}

count_once 1 1
count_once 2 2
echo "ok: the test page counted 1, then 2 after a restart"
