#!/usr/bin/env bash
# The real program under Xvfb, its first page served from 127.0.0.1 (QUILLARET_APP_URL), which is
# foreign to the navigation policy:
#   - a click on a link to another address is refused: the page stays and the desktop's default
#     handler (here a recording stand-in registered for http and https) gets the whole URL;
#   - window.open of a local page opens a second top-level window with the main title, placed and
#     sized as asked; one asking for absurd geometry still comes up on the screen;
#   - a cookie with an expiry survives a restart, a session cookie does not, and the cookie file
#     and its folders are readable by the user alone.
# Run through tests/support/with_display.sh.
#   navigation_test.sh PROGRAM
set -euo pipefail
program=$1
work=$(mktemp -d)
pid=""
server=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in stdout stderr requests opened; do
    echo "--- $f" >&2
    cat "$work/$f" >&2 2>/dev/null || true
  done
  exit 1
}

export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications"
chmod 700 "$XDG_RUNTIME_DIR"
unset QUILLARET_SPIKE_LOCAL QUILLARET_OAUTH_EXTERNAL

# The desktop's default handler for web links: a stand-in that writes down what it was given.
cat >"$work/record.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened"
SCRIPT
chmod +x "$work/record.sh"
cat >"$XDG_DATA_HOME/applications/quillaret-test-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$work/record.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=quillaret-test-recorder.desktop
x-scheme-handler/https=quillaret-test-recorder.desktop
LIST

# The page server: records every request with its Cookie header.
cat >"$work/server.py" <<'PY'
import http.server, sys
log_path, port_path = sys.argv[1], sys.argv[2]
PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; }
a, button { display: block; box-sizing: border-box; width: 100%; height: 33%; margin: 0;
            font-size: 30px; border: 0; }
a { background: #3060c0; color: white; }
</style></head><body>
<a id="away" href="/elsewhere?token=abc#frag">Anderswo</a>
<button id="sane" onclick="window.open('app://localhost/index.html?w=sane', '_blank',
  'left=200,top=150,width=500,height=400')">Fenster</button>
<button id="absurd" onclick="window.open('app://localhost/index.html?w=absurd', '_blank',
  'left=-99999,top=-99999,width=99999,height=99999')">Riesig</button>
<script>addEventListener('load', () => fetch('/ready'));</script>
</body></html>"""
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_path, "a") as log:
            log.write("%s\tCookie: %s\n" % (self.path, self.headers.get("Cookie", "")))
        if self.path == "/":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Set-Cookie", "keep=1; Max-Age=86400; Path=/")
            self.send_header("Set-Cookie", "session=1; Path=/")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
        else:
            self.send_response(204 if self.path == "/ready" else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(port_path + ".tmp", port_path)
server.serve_forever()
PY
touch "$work/requests"
python3 "$work/server.py" "$work/requests" "$work/port" &
server=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the page server did not start"
port=$(cat "$work/port")
export QUILLARET_APP_URL="http://127.0.0.1:$port/"

title="quillaret — Zeiterfassung für Teams"
windows() { xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null || true; }
# Waits until COUNT windows carry the main title.
wait_windows() {
  for _ in $(seq 1 200); do
    [ "$(windows | wc -l)" -ge "$1" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  fail "expected $1 windows titled '$title', saw $(windows | wc -l)"
}
# Client area of a window: X Y WIDTH HEIGHT (absolute).
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
wait_request() {
  for _ in $(seq 1 200); do
    [ "$(grep -c "^$1" "$work/requests")" -ge "${2:-1}" ] && return 0
    sleep 0.1
  done
  fail "no request for $1"
}
start() {
  "$program" >>"$work/stdout" 2>>"$work/stderr" &
  pid=$!
}
close_all_and_wait() {
  for w in $(windows); do wmctrl -i -c "$w"; done
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "still running after its windows were closed"
  set +e; wait "$pid"; local status=$?; set -e
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}
click() {  # WINDOW X Y, relative to the client area
  read -r X Y _ _ < <(geometry "$1")
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

# ---- first run
start
wait_windows 1
main=$(windows | head -n 1)
wait_request /ready
grep -q '^/\sCookie: $' "$work/requests" || fail "the first run already sent cookies"

# The link fills the top third of the content below the 40-pixel title bar.
click "$main" 300 120
for _ in $(seq 1 100); do [ -s "$work/opened" ] && break; sleep 0.1; done
[ "$(cat "$work/opened" 2>/dev/null)" = "http://127.0.0.1:$port/elsewhere?token=abc#frag" ] \
  || fail "the default handler did not get the whole link"
grep -qx '\[desktop\]\[external\] Opening in system browser: http://127.0.0.1/elsewhere?<redacted>' \
  "$work/stdout" || fail "no redacted external line"
grep -q 'token=abc' "$work/stdout" "$work/stderr" && fail "the query reached a log line"

# window.open of a local page: a second window, with the main title, where the page asked.
read -r _ _ mw mh < <(geometry "$main")
click "$main" 300 $((40 + (mh - 40) / 2))
wait_windows 2
sane=$(windows | grep -vx "$main" | head -n 1)
for _ in $(seq 1 100); do
  read -r sx sy sw sh < <(geometry "$sane")
  [ "$sw" = 500 ] && [ "$sh" = 400 ] && break
  sleep 0.1
done
[ "$sw" = 500 ] && [ "$sh" = 400 ] || fail "child window is ${sw}x${sh}, not 500x400"
# The position is the frame's; the client area lies within the frame's decoration from it.
[ "$sx" -ge 200 ] && [ "$sx" -le 240 ] && [ "$sy" -ge 150 ] && [ "$sy" -le 200 ] \
  || fail "child window at $sx,$sy, not at 200,150"
grep -qx '\[desktop\]\[new-window\] Opening internal window: app://localhost/index.html?<redacted>' \
  "$work/stdout" || fail "no new-window line"

# Absurd geometry: the window still comes up on the screen, at a size a user can work with.
click "$main" 300 $((40 + (mh - 40) * 5 / 6))
wait_windows 3
absurd=$(windows | grep -vx -e "$main" -e "$sane" | head -n 1)
# The window comes up first and takes the page's geometry once WebKit knows it: as large as the
# screen allows, and all of it on the screen.
# The screen's size as the X server gives it: the test may run on any.
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "${screen_w:-0}" -gt 0 ] && [ "${screen_h:-0}" -gt 0 ] || fail "cannot read the screen's size"
fits() {
  [ "$ax" -ge 0 ] && [ "$ay" -ge 0 ] && [ "$aw" -ge $((screen_w - 120)) ] &&
    [ "$ah" -ge $((screen_h - 80)) ] &&
    [ $((ax + aw)) -le "$screen_w" ] && [ $((ay + ah)) -le "$screen_h" ]
}
for _ in $(seq 1 50); do
  read -r ax ay aw ah < <(geometry "$absurd")
  fits && break
  sleep 0.2
done
echo "absurd window client area: $ax,$ay ${aw}x$ah on a ${screen_w}x$screen_h screen"
fits || fail "absurd window ${aw}x$ah at $ax,$ay does not fit on the screen"

[ "$(grep -c '^/elsewhere' "$work/requests")" -eq 0 ] || fail "the refused link was loaded"
close_all_and_wait

# ---- the session and the cookie file
data="$XDG_DATA_HOME/com.quillaret.desktop"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder mode $(stat -c %a "$data")"
[ "$(stat -c %a "$data/webkit")" = 700 ] || fail "webkit folder mode $(stat -c %a "$data/webkit")"
[ "$(stat -c %a "$data/webkit/cookies.sqlite")" = 600 ] || fail "cookie file mode"
for f in "$data/webkit"/cookies.sqlite*; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f")"
done

# ---- second run: the cookie with an expiry is sent again, the session cookie is gone
start
wait_windows 1
wait_request /ready 2
second=$(grep '^/\s' "$work/requests" | sed -n 2p)
[ "$second" = "/	Cookie: keep=1" ] || fail "second run sent '$second'"
close_all_and_wait
echo "ok: link handed over, child windows placed, session kept across a restart"
