#!/usr/bin/env bash
# Runs a command on an X display of its own: Xvfb (which picks a free display number itself, so
# that tests started side by side never share one) with a window manager, so that windows get
# frames and can be moved, maximised and closed as a user would.
#   with_display.sh COMMAND [ARG...]
# The screen is 1920x1080 unless QUILLARET_TEST_SCREEN names another size (WIDTHxHEIGHT): tests
# take the screen's size from the display, never from this default.
set -euo pipefail

screen=${QUILLARET_TEST_SCREEN:-1920x1080}
if ! [[ "$screen" =~ ^[1-9][0-9]{2,4}x[1-9][0-9]{2,4}$ ]]; then
  echo "with_display: QUILLARET_TEST_SCREEN must be WIDTHxHEIGHT, not '$screen'" >&2
  exit 2
fi

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
}
trap cleanup EXIT

mkfifo "$work/displayfd"
# -noreset: the server would otherwise reset whenever its last client leaves, which can take the
# window manager down while it starts.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$work/displayfd" >/dev/null 2>&1 &
xvfb_pid=$!
number=""
read -r -t 20 number <"$work/displayfd" || true
[ -n "$number" ] || { echo "with_display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"

openbox --sm-disable >/dev/null 2>"$work/openbox.log" &
wm_pid=$!
wm_starts=1
# The window manager announces itself on the root window; on a loaded machine that can take a
# while, and a test that starts without it sees windows without frames. The wait ends, with a
# line saying why, well before the test's own time limit.
wm_ready=""
wm_problem="did not announce itself within 90 s"
while [ "$SECONDS" -lt 90 ]; do
  if timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    wm_ready=1
    break
  fi
  if ! kill -0 "$wm_pid" 2>/dev/null; then
    # Seen rarely with many displays starting at once: the window manager leaves without a word.
    # It is started again, twice at most.
    if [ "$wm_starts" -lt 3 ]; then
      wm_starts=$((wm_starts + 1))
      openbox --sm-disable >/dev/null 2>>"$work/openbox.log" &
      wm_pid=$!
      continue
    fi
    wm_problem="ended at once, three times"
    break
  fi
  sleep 0.05
done
if [ -z "$wm_ready" ]; then
  echo "with_display: the window manager $wm_problem" >&2
  cat "$work/openbox.log" >&2
  exit 1
fi

# A session bus of the test's own that ends with it, and no accessibility bridge: without a bus
# GLib and WebKit would start one through the X display, with the accessibility services, and
# those would outlive the test. WebKit's web processes run without their own sandbox when the
# tests run as root in a container.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
# Temporary files of the test, and of the web processes that may outlive it by a moment, go with
# the display's own folder.
mkdir -m 700 "$work/tmp"
export TMPDIR="$work/tmp"
# Nothing a test starts leaves this machine: requests to other hosts (the built-in update server
# the real program asks at start-up, the placeholder origin of the web application) go to a
# closed port on the loopback address unless the test names a proxy of its own.
export http_proxy="${http_proxy:-http://127.0.0.1:9}" https_proxy="${https_proxy:-http://127.0.0.1:9}"
export no_proxy="${no_proxy:-127.0.0.1,localhost,::1}"
set +e
dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- "$@"
status=$?
set -e
exit "$status"
