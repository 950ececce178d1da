# Sourced by the tests that run the real program under a display.

main_title="quillaret — Zeiterfassung für Teams"

# Gives a test a private home for one program run: $work (removed at exit, with the program in
# $pid killed if still running), fail(), and XDG folders inside $work; $state is the geometry file.
#   program_test_home
program_test_home() {
  work=$(mktemp -d)
  pid=""
  trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true' EXIT
  export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  state="$XDG_CONFIG_HOME/com.quillaret.desktop/window-state.json"
}

fail() { echo "FAIL: $*" >&2; echo "--- stdout" >&2; cat "$work/stdout" >&2 || true; echo "--- stderr" >&2; cat "$work/stderr" >&2 || true; exit 1; }

# Prints the id of the program's visible main window as soon as it shows. Fails, saying why on
# standard error, when the program ends first or no window shows within TENTHS tenths of a
# second (default 200).
#   window=$(wait_for_main_window PID [TENTHS]) || fail "..."
wait_for_main_window() {
  local pid=$1 tenths=${2:-200} window=""
  for _ in $(seq 1 "$tenths"); do
    window=$(xdotool search --onlyvisible --name "^${main_title}\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      echo "$window"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    sleep 0.1
  done
  echo "no visible window titled '$main_title'" >&2
  return 1
}
