#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests, the real window under
# Xvfb, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a short
# run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build (warnings are errors)"
cmake -S . -B build -G Ninja -DQUILLARET_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build -j "$jobs" --timeout 300 -LE 'fuzz|window'
echo "== real windows under Xvfb"
# Each runs a display server, a window manager and web processes: fewer at a time.
window_jobs=$(( jobs > 8 ? 4 : (jobs + 1) / 2 ))
ctest --test-dir build -j "$window_jobs" --timeout 300 -L window

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DQUILLARET_WERROR=ON -DQUILLARET_SANITIZE=ON \
  -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 600 -L unit

echo "== fuzzers (short runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLARET_BUILD_FUZZ=ON -DQUILLARET_BUILD_GTK=OFF -DQUILLARET_BUILD_BENCH=OFF \
  -DQUILLARET_BUILD_TESTS=ON -DQUILLARET_FUZZ_ONLY=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz -j "$jobs" --timeout 300 -L fuzz
