#!/usr/bin/env bash
# Builds and runs every test. Each run builds only what it runs:
#   build/          the program, every test and the benchmarks (warnings are errors); the tests
#                   that need no display, then every real-window test under Xvfb on a 1920x1080
#                   screen, then the window tests that depend on the screen again on 1600x1200;
#   build-deploy2/  the program and every test as a deployer builds them: Release, with GTK,
#                   warnings are errors (full optimisation shows warnings the other builds do
#                   not); for a second deployment (the README's example origin, API host and
#                   update manifest), whose tests that need no display run: a test that expects
#                   the default deployment's hosts fails here;
#   build-asan/     AddressSanitizer and UndefinedBehaviorSanitizer over every test that needs no
#                   display, the GTK backend's included (threads, bridge wire form, hand-over);
#   build-tsan/     ThreadSanitizer over the threaded parts that need no display (the main-thread
#                   queue, the task pool, the save dialog's answer, the hand-over listener), then
#                   over a few real-window tests of the threads: the bridge's hand-off of calls to
#                   workers and back, operations from other threads, the second launch, the save
#                   dialog's answer;
#   build-fuzz/     a short run of each fuzzer (clang).
# Each phase prints its build's and its tests' summary; a failure prints what failed in full
# (the compiler's errors, the failing tests' output) and ends the run. Every phase's whole output
# is kept in its folder's logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
# Each window test runs a display server, a window manager and web processes: fewer at a time.
window_jobs=$(( jobs > 8 ? 4 : (jobs + 1) / 2 ))
started=$SECONDS
phase() {
  echo "== $* (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"
}

# Builds in folder DIR (further arguments go to cmake --build); prints how many steps it took,
# or on failure the compiler's output without the steps that went well.
build() {
  local dir=$1
  shift
  mkdir -p "$dir/logs"
  local log="$dir/logs/build.log"
  if cmake --build "$dir" -j "$jobs" "$@" >"$log" 2>&1; then
    if grep -q '^ninja: no work to do' "$log"; then
      echo "   built: nothing to do"
    else
      echo "   built: $(grep -c '^\[[0-9]*/[0-9]*\] ' "$log") steps"
    fi
  else
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2 || true
    echo "the build in $dir failed; its whole output: $log" >&2
    exit 1
  fi
}

# Runs ctest in folder DIR, its output kept as logs/NAME.log (further arguments go to ctest);
# prints the summary, or on failure every failing test's output and the list of failures.
run_tests() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir/logs"
  local log="$dir/logs/$name.log"
  if ctest --test-dir "$dir" --output-on-failure "$@" >"$log" 2>&1 &&
     ! grep -q '^No tests were found' "$log"; then
    grep -E '^[0-9]+% tests passed|^Total Test time' "$log" | sed 's/^/   /'
  else
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log" >&2 || true
    echo "tests in $dir failed; the whole output: $log" >&2
    exit 1
  fi
}

phase "build (warnings are errors)"
bash scripts/configure.sh
build build
phase "tests"
run_tests build tests -j "$jobs" --timeout 300 -LE 'fuzz|window'
phase "real windows under Xvfb"
run_tests build windows -j "$window_jobs" --timeout 300 -L window
phase "the window tests that depend on the screen, on a 1600x1200 screen"
QUILLARET_TEST_SCREEN=1600x1200 run_tests build windows-1600x1200 -j "$window_jobs" --timeout 300 -L window \
  -R '^gtk\.GtkWindow\.|^gtk\.GtkWebview\.TwoWebviews|^gtk_geometry\.|^program\.(navigation|start_and_close)$'

phase "a second deployment: the Release build with GTK (warnings are errors), the tests without a display"
cmake -S . -B build-deploy2 -G Ninja -DQUILLARET_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DQUILLARET_BUILD_GTK=ON -DQUILLARET_BUILD_BENCH=OFF \
  -DQUILLARET_APP_ORIGIN=https://App.Example.com -DQUILLARET_API_HOST=API.Example.com \
  -DQUILLARET_UPDATE_MANIFEST=https://Updates.Example.com/desktop/latest.json >/dev/null
build build-deploy2
run_tests build-deploy2 tests -j "$jobs" --timeout 300 -L unit

phase "tests without a display, the GTK backend's included, under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DQUILLARET_WERROR=ON -DQUILLARET_SANITIZE=ON \
  -DQUILLARET_WINDOW_TESTS=OFF -DQUILLARET_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests build-asan tests -j "$jobs" --timeout 600 -L unit

phase "the threaded parts under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DQUILLARET_WERROR=ON -DQUILLARET_THREAD_SANITIZER=ON \
  -DQUILLARET_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build build-tsan --target gtk_unit_tests single_instance_tests gtk_window_tests bridge_attack_tests
# Only the programs built above have discovered tests: -L unit runs theirs.
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  run_tests build-tsan tests -j "$jobs" --timeout 600 -L unit
# Real windows, a handful: the tests that move payloads of many megabytes (the large payload both
# ways, the flood of malformed posts) are left out, being slow here and about memory, not threads.
run_tests build-tsan windows -j "$window_jobs" --timeout 300 -L window -R \
  '^gtk\.GtkBridge\.(AdmittedRefusedUnknownRawAndLateCalls|LargeCallsKeepTheirTurnAndAnswersComeFromAnyThread)$|^gtk\.GtkLifecycle\.(OperationsFromOtherThreadsRunOnTheMainThread|SecondLaunchHandsOverAndEnds|ABackendThatGoesTakesItsWindowsAndTimersWithIt)$|^gtk\.GtkSaveDialog\.AnswersOnAThreadOfItsOwnOrNotAtAll$|^bridge_security\.BridgeAttack\.NamesAndTextsArriveWholeOrAreRefused$'

phase "fuzzers (short runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLARET_BUILD_FUZZ=ON -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_BENCH=OFF \
  -DQUILLARET_BUILD_TESTS=ON -DQUILLARET_FUZZ_ONLY=ON >/dev/null
build build-fuzz
run_tests build-fuzz fuzzers -j "$jobs" --timeout 300 -L fuzz
phase "done"
