#!/usr/bin/env bash
# Configures build/, the folder of the program and of every test, for scripts/start.sh and
# scripts/test.sh alike: both build there with the same options, so that neither rebuilds what
# the other has built. Options a developer set in the folder before (a compiler launcher, say)
# are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DQUILLARET_WERROR=ON >/dev/null
