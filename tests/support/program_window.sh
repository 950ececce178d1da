# Sourced by the tests that run the real program under a display.

main_title="quillaret — Zeiterfassung für Teams"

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
