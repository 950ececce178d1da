#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/configure.sh
cmake --build build -j "$(nproc)" --target quillaret-desktop
exec ./build/src/quillaret-desktop "$@"
