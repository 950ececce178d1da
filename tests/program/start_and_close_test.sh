#!/usr/bin/env bash
# The real program under Xvfb: it starts with the local test page, writes its boot line, shows
# window `main` with the title bar strip above the content, and ends with status 0 when the
# window is closed. Downloads staged by another run (one still waiting for its save dialog, one
# still being written) stay whole through the start and the end. Run through
# tests/support/with_display.sh.
#   start_and_close_test.sh PROGRAM OUTPUT_DIR
set -euo pipefail
. "$(dirname "$0")/../support/program_window.sh"
program=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap '[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true' EXIT

fail() { echo "FAIL: $*" >&2; echo "--- stdout"; cat "$work/stdout" >&2 || true; echo "--- stderr"; cat "$work/stderr" >&2 || true; exit 1; }

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
staging="$XDG_CACHE_HOME/com.quillaret.desktop/pending-downloads"
mkdir -p -m 700 "$staging"
head -c 300000 /dev/urandom >"$staging/1700000000000-1-Bericht Mai.pdf"
printf 'half of a download' >"$staging/1700000000000-2-export.csv.wkdownload"
chmod 600 "$staging"/*
staged_before=$(cd "$staging" && sha256sum -- * | sort)
QUILLARET_SPIKE_LOCAL=1 "$program" >"$work/stdout" 2>"$work/stderr" &
pid=$!

window=$(wait_for_main_window "$pid") || fail "no main window"

grep -qx '\[desktop\]\[boot\] Loading local Day-1 Spike harness (web/spike.html)' "$work/stdout" \
  || fail "boot line missing"

# Wait until both pages have painted: the title bar's light strip (no dark preference on this
# display) over the test page's light background (#f8f9fa), which begins right below it.
# Absolute position of the client area (xdotool reports it relative to the frame).
X=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $4}')
Y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $4}')
shot="$out/main-window.png"
ok=""
for _ in $(seq 1 100); do
  import -window root "$shot" 2>/dev/null || true
  # The window draws its own title bar, inside the thin border GTK may draw around the window:
  # the client area begins at the first row of the title bar's colour.
  border=$(convert "$shot" -crop "1x16+$((X + 200))+$Y" txt:- 2>/dev/null \
             | awk '/#F6F6F7/ { split($1, at, "[,:]"); print at[2]; exit }' || true)
  [ -n "$border" ] && Y=$((Y + border)) && X=$((X + border)) && border=""
  top=$(convert "$shot" -format "%[hex:p{$((X + 200)),$((Y + 20))}]" info: 2>/dev/null || true)
  below=$(convert "$shot" -format "%[hex:p{$((X + 200)),$((Y + 200))}]" info: 2>/dev/null || true)
  edge=$(convert "$shot" -format "%[hex:p{$((X + 200)),$((Y + 41))}]" info: 2>/dev/null || true)
  if [ "${top:0:6}" = "F6F6F7" ] && [ "${below:0:6}" = "F8F9FA" ] && [ "${edge:0:6}" = "F8F9FA" ]; then
    ok=1
    break
  fi
  sleep 0.1
done
[ -n "$ok" ] || fail "title bar strip not above the content (top=$top below=$below edge=$edge, see $shot)"

wmctrl -i -c "$window"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then fail "still running after its window was closed"; fi
set +e
wait "$pid"
status=$?
set -e
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after closing the window"
staged_after=$(cd "$staging" && sha256sum -- * 2>/dev/null | sort || true)
[ "$staged_after" = "$staged_before" ] \
  || fail "the staged downloads of another run changed: $staged_after (was: $staged_before)"
echo "ok: started, painted, closed with status 0; staged downloads of another run left whole"
