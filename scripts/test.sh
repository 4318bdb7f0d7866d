#!/usr/bin/env bash
# Installs the packages, builds twice (sanitizers, then plain) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# Address and undefined-behaviour sanitizers over the engine and program tests.
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON -DHALVO_BUILD_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs" -L 'unit|stress|fault|host')

# The plain build runs everything, the end-to-end and fuzzing suites included.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
export HALVO_FUZZ=1
# CI is root on a throwaway machine: let the end-to-end suite take over
# Postfix and Apache there.
export HALVO_E2E=${HALVO_E2E:-1}
cd build && ctest --output-on-failure -j"$jobs"
