#!/usr/bin/env bash
# The real program keeps its main window's geometry across starts, on a private X display with a
# window manager (real frames, maximising, closing as a user closes a window):
#   1. the first start writes window-state.json in its seven-line form;
#   2. a window resized and moved, then closed, opens again with the same size and position, and
#      the file of the second run equals that of the first;
#   3. a saved maximised window comes back maximised and keeps its normal size in the file;
#   4. a file of 399 by 1000 is replaced at start;
#   5. a saved position on no monitor is left to the window manager: the window is on screen.
#   real_window_test.sh PROGRAM
set -euo pipefail
. "$(dirname "$0")/../support/program_window.sh"
# On a session bus of its own that ends with the test: without one, GLib and WebKit would start a
# bus through the X display, with the accessibility services, and those would outlive the test.
if [ -z "${QUILLARET_TEST_OWN_BUS:-}" ]; then
  export QUILLARET_TEST_OWN_BUS=1
  exec dbus-run-session --config-file="$(dirname "$0")/../support/session-bus.conf" -- "$0" "$@"
fi
program=$1
work=$(mktemp -d)

cleanup() {
  for pid in "${app_pid:-}" "${wm_pid:-}" "${xvfb_pid:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for stream in stdout stderr; do
    [ -s "$work/$stream" ] && { echo "--- program $stream" >&2; tail -n 20 "$work/$stream" >&2; }
  done
  [ -e "$file" ] && { echo "--- window-state.json" >&2; cat "$file" >&2; echo >&2; }
  exit 1
}

# ---- a display of our own: Xvfb picks a free display number and tells it through fd 3
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 1 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
wmctrl -m >/dev/null 2>&1 || fail "no window manager"

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QUILLARET_SPIKE_LOCAL=1 NO_AT_BRIDGE=1
unset QUILLARET_APP_URL
# WebKit's web processes cannot set up their own sandbox when the tests run as root in a
# container; the page shown is the program's own local test page.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
file="$XDG_CONFIG_HOME/com.quillaret.desktop/window-state.json"

# ---- helpers
start_program() {
  "$program" >"$work/stdout" 2>"$work/stderr" &
  app_pid=$!
  window=$(wait_for_main_window "$app_pid") || fail "no visible main window"
}

close_program() {
  wmctrl -i -c "$window"
  for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "still running after its window was closed"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# Sets X Y WIDTH HEIGHT from the window's client area, in root coordinates.
read_geometry() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
}

# Waits until the window's client area has settled (the same twice in a row, 200 ms apart).
settle() {
  local last="" now=""
  for _ in $(seq 1 50); do
    read_geometry
    now="$X $Y $WIDTH $HEIGHT"
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.2
  done
  fail "the window did not settle: $now"
}

field() { sed -n "s/^  \"$1\": \\(-\\?[0-9a-z]*\\),\\?\$/\\1/p" "$file"; }

# The file must be exactly the seven lines the program writes, without a final line break.
check_form() {
  [ -f "$file" ] || fail "no window-state.json"
  local x y w h m
  x=$(field x); y=$(field y); w=$(field width); h=$(field height); m=$(field maximized)
  [ -n "$x" ] && [ -n "$y" ] && [ -n "$w" ] && [ -n "$h" ] && [ -n "$m" ] || fail "fields missing"
  printf '{\n  "x": %s,\n  "y": %s,\n  "width": %s,\n  "height": %s,\n  "maximized": %s\n}' \
    "$x" "$y" "$w" "$h" "$m" | cmp -s - "$file" || fail "not the seven-line form"
}

save() {
  mkdir -p "$(dirname "$file")"
  printf '{\n  "x": %s,\n  "y": %s,\n  "width": %s,\n  "height": %s,\n  "maximized": %s\n}' \
    "$1" "$2" "$3" "$4" "$5" >"$file"
}

# ---- 1. first start
start_program
for _ in $(seq 1 50); do [ -f "$file" ] && break; sleep 0.1; done
check_form
[ "$(field maximized)" = false ] || fail "first start saved as maximised"
[ "$(field width)" -ge 920 ] && [ "$(field height)" -ge 640 ] || fail "first start saved too small"
echo "ok 1: first start wrote $(tr -d '\n ' <"$file")"

# ---- 2. resize, move, close, start again
xdotool windowsize "$window" 1000 700
xdotool windowmove "$window" 150 120
for _ in $(seq 1 50); do
  read_geometry
  [ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 700 ] && break
  sleep 0.1
done
settle
[ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 700 ] || fail "the window manager did not resize: ${WIDTH}x${HEIGHT}"
before="$X $Y $WIDTH $HEIGHT"
close_program
check_form
saved=$(cat "$file")
w=$(field width); h=$(field height)
# The window as the user sees it: at most a window manager's frame more than the X window, or,
# where the window draws its own title bar, at most GTK's border for resizing less.
[ "$w" -ge 936 ] && [ "$w" -le 1064 ] || fail "saved width $w for a 1000-pixel client area"
[ "$h" -ge 636 ] && [ "$h" -le 764 ] || fail "saved height $h for a 700-pixel client area"
# What the X window adds to a saved width (negative under a window manager's frame).
border_w=$((1000 - w))

start_program
settle
after="$X $Y $WIDTH $HEIGHT"
[ "$after" = "$before" ] || fail "opened at $after, left at $before"
close_program
[ "$(cat "$file")" = "$saved" ] || fail "the second run saved another geometry"
echo "ok 2: reopened at $after"

# ---- 3. a saved maximised window
save 200 150 1000 700 true
start_program
for _ in $(seq 1 50); do
  read_geometry
  [ "$WIDTH" -ge 1800 ] && [ "$HEIGHT" -ge 900 ] && break
  sleep 0.1
done
[ "$WIDTH" -ge 1800 ] && [ "$HEIGHT" -ge 900 ] || fail "not maximised: ${WIDTH}x${HEIGHT}"
close_program
check_form
[ "$(field maximized)" = true ] || fail "closed maximised but saved as not"
[ "$(field width)" = 1000 ] && [ "$(field height)" = 700 ] || fail "the normal size was not kept"
echo "ok 3: maximised again, saved $(tr -d '\n ' <"$file")"

# ---- 4. a saved size of 399 by 1000 is replaced at once
save 10 10 399 1000 false
start_program
for _ in $(seq 1 50); do
  [ "$(field width)" != 399 ] && break
  sleep 0.1
done
check_form
[ "$(field width)" -ge 920 ] || fail "the 399-pixel file was not replaced"
close_program
echo "ok 4: replaced with $(tr -d '\n ' <"$file")"

# ---- 5. a saved position on no monitor
save 5000 5000 1000 700 false
start_program
settle
[ "$X" -ge 0 ] && [ "$X" -lt 1920 ] && [ "$Y" -ge 0 ] && [ "$Y" -lt 1080 ] \
  || fail "placed off screen at $X,$Y"
[ "$WIDTH" = $((1000 + border_w)) ] || fail "the saved size was not applied: ${WIDTH}x${HEIGHT}"
close_program
echo "ok 5: placed on screen at $X,$Y"
