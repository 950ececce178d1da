#!/usr/bin/env bash
# Builds and runs every test. Each run builds only what it runs:
#   build/          the program, every test and the benchmarks (warnings are errors); the tests
#                   that need no display, then every real-window test under Xvfb on a 1920x1080
#                   screen, then the window tests that depend on the screen again on 1600x1200;
#   build-deploy2/  a Release build (warnings are errors) of the tests that need no display, for a
#                   second deployment (the README's example origin, API host and update manifest):
#                   a test that expects the default deployment's hosts fails here;
#   build-asan/     AddressSanitizer and UndefinedBehaviorSanitizer over every test that needs no
#                   display, the GTK backend's included (threads, bridge wire form, hand-over);
#   build-tsan/     ThreadSanitizer over the threaded parts that need no display (the main-thread
#                   queue, the task pool, the save dialog's answer, the hand-over listener), then
#                   over a few real-window tests of the threads: the bridge's hand-off of calls to
#                   workers and back, operations from other threads, the second launch, the save
#                   dialog's answer;
#   build-fuzz/     a short run of each fuzzer (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Each window test runs a display server, a window manager and web processes: fewer at a time.
window_jobs=$(( jobs > 8 ? 4 : (jobs + 1) / 2 ))
started=$SECONDS
phase() {
  echo "== $* (at $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s)"
}

phase "build (warnings are errors)"
cmake -S . -B build -G Ninja -DQUILLARET_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
phase "tests"
ctest --test-dir build -j "$jobs" --timeout 300 -LE 'fuzz|window'
phase "real windows under Xvfb"
ctest --test-dir build -j "$window_jobs" --timeout 300 -L window
phase "the window tests that depend on the screen, on a 1600x1200 screen"
QUILLARET_TEST_SCREEN=1600x1200 ctest --test-dir build -j "$window_jobs" --timeout 300 -L window \
  -R '^gtk\.GtkWindow\.|^gtk\.GtkWebview\.TwoWebviews|^gtk_geometry\.|^program\.(navigation|start_and_close)$'

phase "tests without a display, for a second deployment (Release)"
cmake -S . -B build-deploy2 -G Ninja -DQUILLARET_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_BENCH=OFF \
  -DQUILLARET_APP_ORIGIN=https://App.Example.com -DQUILLARET_API_HOST=API.Example.com \
  -DQUILLARET_UPDATE_MANIFEST=https://Updates.Example.com/desktop/latest.json >/dev/null
cmake --build build-deploy2 -j "$jobs"
ctest --test-dir build-deploy2 -j "$jobs" --timeout 300 -L unit

phase "tests without a display, the GTK backend's included, under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DQUILLARET_WERROR=ON -DQUILLARET_SANITIZE=ON \
  -DQUILLARET_WINDOW_TESTS=OFF -DQUILLARET_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 600 -L unit

phase "the threaded parts under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DQUILLARET_WERROR=ON -DQUILLARET_THREAD_SANITIZER=ON \
  -DQUILLARET_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target gtk_unit_tests single_instance_tests gtk_window_tests \
  bridge_attack_tests
# Only the programs built above have discovered tests: -L unit runs theirs.
TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan -j "$jobs" --timeout 600 -L unit
# Real windows, a handful: the tests that move payloads of many megabytes (the large payload both
# ways, the flood of malformed posts) are left out, being slow here and about memory, not threads.
ctest --test-dir build-tsan -j "$window_jobs" --timeout 300 -L window -R \
  '^gtk\.GtkBridge\.(AdmittedRefusedUnknownRawAndLateCalls|LargeCallsKeepTheirTurnAndAnswersComeFromAnyThread)$|^gtk\.GtkLifecycle\.(OperationsFromOtherThreadsRunOnTheMainThread|SecondLaunchHandsOverAndEnds|ABackendThatGoesTakesItsWindowsAndTimersWithIt)$|^gtk\.GtkSaveDialog\.AnswersOnAThreadOfItsOwnOrNotAtAll$|^bridge_security\.BridgeAttack\.NamesAndTextsArriveWholeOrAreRefused$'

phase "fuzzers (short runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLARET_BUILD_FUZZ=ON -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_BENCH=OFF \
  -DQUILLARET_BUILD_TESTS=ON -DQUILLARET_FUZZ_ONLY=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz -j "$jobs" --timeout 300 -L fuzz
phase "done"
