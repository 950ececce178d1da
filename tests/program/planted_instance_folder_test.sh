#!/usr/bin/env bash
# Another local user plants the single-instance folder in the temporary folder before the
# program starts, XDG_RUNTIME_DIR being unusable. Two launches must not both keep running: each
# ends at once with status 101 and says why, and nothing is put into the planted folder.
# Run through tests/support/with_display.sh.
#   planted_instance_folder_test.sh PROGRAM
set -uo pipefail
program=$1
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; for f in "$work"/out-*; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

mkdir -m 700 "$work/tmp" "$work/elsewhere"
folder="$work/tmp/com.quillaret.desktop-$(id -u)"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"

for planted in link open; do
  rm -rf "$folder"
  case $planted in
    link) ln -s "$work/elsewhere" "$folder" ;;
    open) mkdir -m 777 "$folder" ;;
  esac
  for run in 1 2; do
    env -u XDG_RUNTIME_DIR QUILLARET_SPIKE_LOCAL=1 "$program" \
      >"$work/out-$planted-$run" 2>"$work/err-$planted-$run" &
    pids+=($!)
  done
  for run in 1 2; do
    pid=${pids[-$((3 - run))]}
    # Ending by itself, without a window: it never gets as far as one.
    wait "$pid"
    status=$?
    [ "$status" -eq 101 ] || fail "$planted, launch $run: status $status, expected 101"
    grep -q '^error while building quillaret desktop application: no private folder for the single-instance socket: ' \
      "$work/err-$planted-$run" || { cat "$work/err-$planted-$run" >&2; fail "$planted, launch $run: no clear message"; }
  done
  [ -z "$(ls -A "$work/elsewhere")" ] || fail "$planted: something was put where the link leads"
  [ -L "$folder" ] || [ -z "$(ls -A "$folder")" ] || fail "$planted: something was put into the planted folder"
done
echo "ok: both launches refused for a planted link and an open folder"
