#!/usr/bin/env bash
# Links of the quillaret scheme reaching the real program under Xvfb, and second launches.
# Run through tests/support/with_display.sh:
#   program_links_test.sh MODE PROGRAM BUILD_DIR
# MODE:
#   second-launch-link  a second launch with a link navigates the first instance and ends with 0
#   second-launch-plain a second launch without links brings the minimised window back
#   launch-link         a link that starts the program is opened once the window is shown
#   xdg-open            the installed desktop entry makes xdg-open hand a link to the program
#   menu-accelerator    Ctrl+Shift+H (the menu's home item) opens the web application, with the
#                       menu closed and with it open (F10)
#   own-title-bar       the main window has no frame of the window manager's: the title-bar page
#                       is its top
#   reopen-main         with only a child window left, a second launch opens the main window
#                       again; Ctrl+W closes the child window it is pressed in
#   reload-after-failure Ctrl+R after a failed first load loads the address again, and reaches
#                       a server started after the failure
#
# The web application's origin is https on a host that does not exist here; the program's web
# traffic goes through a proxy on 127.0.0.1 that logs each request line and refuses it, so a
# navigation shows up there as "CONNECT <host>:443" without anything leaving the machine.
set -euo pipefail
mode=$1
program=$2
build=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
}
trap cleanup EXIT

fail() {
  echo "FAIL ($mode): $*" >&2
  for f in stdout stderr requests second.out; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
  done
  exit 1
}

wait_for() {  # tries command...: up to 20 s
  local end=$((SECONDS + 20))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

python3 "$here/request_log_server.py" "$work/requests" "$work/port" &
pids+=($!)
wait_for test -s "$work/port" || fail "the loopback proxy did not start"
touch "$work/requests"
port=$(cat "$work/port")

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
export http_proxy="http://127.0.0.1:$port" https_proxy="http://127.0.0.1:$port" no_proxy=""
unset HTTP_PROXY HTTPS_PROXY NO_PROXY ALL_PROXY all_proxy
export QUILLARET_SPIKE_LOCAL=1

title="quillaret — Zeiterfassung für Teams"
windows() { xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null || true; }
one_window() { [ "$(windows | wc -l)" -eq 1 ]; }
# A window's frame as the window manager describes it, which it does some time after mapping it;
# a window drawing its own title bar has none.
frame_extents() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null; }
frameless() { [[ "$(frame_extents "$1")" == *"= 0, 0, 0, 0" ]]; }
logged() { grep -qxF "$1" "$work/stdout"; }
count() { grep -cxF "$1" "$work/stdout" || true; }
requested() { grep -qxF "CONNECT app.quillaret.example:443 HTTP/1.1" "$work/requests"; }

start_first() {  # args...
  "$program" "$@" >"$work/stdout" 2>"$work/stderr" &
  first=$!
  pids+=("$first")
  wait_for one_window || fail "no window"
}

second_launch() {  # args...: runs a second process, which must end by itself with status 0
  set +e
  timeout 30 "$program" "$@" >"$work/second.out" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "the second launch ended with status $status"
  kill -0 "$first" 2>/dev/null || fail "the first instance ended"
}

received="[desktop][deep-link] Received: quillaret://reports/7?<redacted>"
navigating="[desktop][deep-link] Navigating to https://app.quillaret.example/reports/7?<redacted>"

case "$mode" in
  second-launch-link)
    start_first
    # Nothing asks for the web application before a link comes. Watched for a second after the
    # window showed: the first page was chosen before that, and a load of the web application
    # reaches the proxy within milliseconds of its start.
    sleep 1
    requested && fail "the web application was asked for before any link"
    second_launch "quillaret://reports/7?tab=zeiten" "--unbekannt" "https://example.org/"
    wait_for logged "$navigating" || fail "no navigation logged"
    wait_for requested || fail "the loopback proxy saw no request for the web application"
    logged "$received" || fail "the link was not logged as received"
    grep -q "deep-link.*example.org" "$work/stdout" && fail "an argument of another scheme was handled"
    grep -q "tab=zeiten" "$work/stdout" "$work/stderr" && fail "the query reached a log line"
    [ -s "$work/second.out" ] && fail "the second launch wrote output"
    # Once only. Watched for two seconds after the first navigation: a second one would come
    # from the same hand-over, handled within milliseconds of the first.
    sleep 2
    [ "$(count "$navigating")" -eq 1 ] || fail "the link was navigated more than once"
    one_window || fail "a second window appeared"
    ;;
  second-launch-plain)
    start_first
    window=$(windows | head -n 1)
    xdotool windowminimize "$window"
    wait_for bash -c "xwininfo -id $window | grep -q 'Map State: IsUnMapped'" || fail "the window did not minimise"
    second_launch
    wait_for bash -c "xwininfo -id $window | grep -q 'Map State: IsViewable'" || fail "the window did not come back"
    wait_for bash -c "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = $window ]" || fail "the window is not the active one"
    one_window || fail "a second window appeared"
    grep -q "deep-link" "$work/stdout" && fail "a launch without links logged a link"
    ;;
  launch-link)
    start_first "quillaret://reports/7?tab=zeiten"
    wait_for logged "$navigating" || fail "no navigation logged"
    wait_for requested || fail "the loopback proxy saw no request for the web application"
    # Boot line first, then the link, once.
    expected=$(printf '%s\n' "[desktop][boot] Loading local Day-1 Spike harness (web/spike.html)" "$received" "$navigating")
    [ "$(head -n 3 "$work/stdout")" = "$expected" ] || fail "unexpected log lines"
    # Once only. Watched for two seconds after the first navigation: the link is handled once
    # the window is shown, and a second navigation would follow the first within milliseconds.
    sleep 2
    [ "$(count "$navigating")" -eq 1 ] || fail "the launch link was navigated more than once"
    ;;
  xdg-open)
    prefix="$work/prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null || fail "install failed"
    export XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share"
    update-desktop-database "$prefix/share/applications"
    [ "$(xdg-mime query default x-scheme-handler/quillaret)" = "com.quillaret.desktop.desktop" ] \
      || fail "the desktop entry is not the handler of the scheme"
    # The installed program is the first instance; xdg-open starts it a second time.
    program="$prefix/bin/quillaret-desktop"
    start_first
    set +e
    timeout 30 xdg-open "quillaret://reports/7?tab=zeiten" >"$work/second.out" 2>&1
    status=$?
    set -e
    [ "$status" -eq 0 ] || fail "xdg-open ended with status $status"
    wait_for logged "$navigating" || fail "no navigation logged"
    wait_for requested || fail "the loopback proxy saw no request for the web application"
    one_window || fail "a second window appeared"
    ;;
  menu-accelerator)
    start_first
    window=$(windows | head -n 1)
    # Watched for a second after the window showed, as for a link above.
    sleep 1
    requested && fail "the web application was asked for before the key"
    xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+shift+h
    wait_for requested || fail "Ctrl+Shift+H did not go home"
    : >"$work/requests"
    # The same with the menu open: F10 pops it up (its window, a drop-down menu, is mapped), the
    # accelerator still works.
    xdotool windowactivate --sync "$window" key F10
    menu_open() {
      local w
      for w in $(xdotool search --onlyvisible --class '^quillaret-desktop$' 2>/dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DROPDOWN_MENU && return 0
      done
      return 1
    }
    wait_for menu_open || fail "F10 opened no menu"
    xdotool key --clearmodifiers ctrl+shift+h
    wait_for requested || fail "Ctrl+Shift+H did not go home while the menu was open"
    grep -q "deep-link" "$work/stdout" && fail "a key press logged a link"
    ;;
  own-title-bar)
    start_first
    window=$(windows | head -n 1)
    # No frame: the window manager leaves the top to the window itself.
    wait_for frameless "$window" || fail "the window manager framed the window: $(frame_extents "$window")"
    # The window's top rows are the title-bar page (its light background, #f6f6f7), all the
    # way to the window buttons on the right.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    shot="$work/screen.png"
    top_is_the_page() {
      import -window root "$shot" 2>/dev/null || return 1
      for x in 200 $((WIDTH / 2 + 200)); do
        colour=$(convert "$shot" -format "%[hex:p{$((X + x)),$((Y + 12))}]" info: 2>/dev/null)
        [ "${colour:0:6}" = "F6F6F7" ] || return 1
      done
    }
    wait_for top_is_the_page || fail "the window's top is not the title-bar page ($colour)"
    ;;
  reopen-main)
    # The first page opens a local page in a window of its own: a child window.
    # It is served over http: the shell refuses a top-level data: document.
    mkdir -p "$work/site"
    echo "<script>window.open('app://localhost/index.html')</script>" >"$work/site/open.html"
    site_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$site_port" >/dev/null 2>&1 &
    pids+=($!)
    wait_for python3 -c "import socket; socket.create_connection(('127.0.0.1', $site_port)).close()" \
      || fail "the page's server did not start"
    export QUILLARET_SPIKE_LOCAL=0 QUILLARET_APP_URL="http://127.0.0.1:$site_port/open.html" no_proxy="127.0.0.1"
    start_first
    wait_for bash -c "[ \"\$(xdotool search --onlyvisible --name '^${title}\$' | wc -l)\" -eq 2 ]" \
      || fail "no child window"
    # The main window draws its own title bar; the child window keeps the window manager's frame.
    frames_known() {
      main="" child=""
      for w in $(windows); do
        case "$(frame_extents "$w")" in
          *"= 0, 0, 0, 0") main=$w ;;
          *"= "*) child=$w ;;
        esac
      done
      [ -n "$main" ] && [ -n "$child" ]
    }
    wait_for frames_known || fail "not one main window and one framed child window"
    xdotool windowactivate --sync "$main" key --clearmodifiers ctrl+w
    wait_for one_window || fail "Ctrl+W did not close the main window"
    second_launch
    wait_for bash -c "[ \"\$(xdotool search --onlyvisible --name '^${title}\$' | wc -l)\" -eq 2 ]" \
      || fail "a second launch did not bring the main window back"
    came_back() {
      back=""
      for w in $(windows); do
        frameless "$w" && back=$w
      done
      [ -n "$back" ]
    }
    wait_for came_back && [ "$back" != "$child" ] || fail "the window that came back is not the main window"
    # Ctrl+W in the child window closes the child window, and only it. The main window that
    # came back takes the focus from the window manager: once it has it, the child window is
    # given the focus, and the key is pressed once it has it.
    active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
    wait_for active "$back" || fail "the main window that came back did not take the focus"
    xdotool windowactivate --sync "$child" >/dev/null 2>&1 || true
    wait_for active "$child" || fail "the child window did not take the focus"
    xdotool key --clearmodifiers ctrl+w
    wait_for one_window || fail "Ctrl+W did not close the child window"
    [ "$(windows)" = "$back" ] || fail "Ctrl+W in the child window closed another window"
    kill -0 "$first" 2>/dev/null || fail "the program ended"
    ;;
  reload-after-failure)
    # The first page's server is not there yet: the load fails.
    spare=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export QUILLARET_SPIKE_LOCAL=0 QUILLARET_APP_URL="http://127.0.0.1:$spare/bericht" no_proxy="127.0.0.1"
    start_first
    window=$(windows | head -n 1)
    # The load fails: the engine's error page shows a line of dark text on white at the top of
    # the content, below the 40-pixel title bar (a strip mostly white, with black in it).
    error_page_shown() {
      eval "$(xdotool getwindowgeometry --shell "$window")"
      import -window root "$work/screen.png" 2>/dev/null || return 1
      read -r darkest mean < <(convert "$work/screen.png" -crop "400x40+$X+$((Y + 40))" \
        -format '%[fx:minima.intensity] %[fx:mean.intensity]\n' info: 2>/dev/null) || return 1
      awk -v darkest="$darkest" -v mean="$mean" 'BEGIN { exit !(darkest < 0.4 && mean > 0.85) }'
    }
    wait_for error_page_shown || fail "the failed load showed no error page"
    python3 "$here/request_log_server.py" "$work/late" "$work/late-port" "$spare" &
    pids+=($!)
    wait_for test -s "$work/late-port" || fail "the late server did not start"
    touch "$work/late"
    xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+r
    wait_for grep -qxF "GET /bericht HTTP/1.1" "$work/late" || fail "Ctrl+R did not load the failed address again"
    ;;
  *) fail "unknown mode" ;;
esac
echo "ok: $mode"
