#!/usr/bin/env bash
# Runs the unit, stress and fault tests of both builds (sanitizers, then
# plain) while one busy loop per CPU keeps the machine loaded, three rounds in
# a row (ROUNDS to change). The tests observe order and state, never speed, so
# a loaded machine must give the same results as an idle one.
# Usage: scripts/test-under-load.sh   (after scripts/test.sh, or it builds)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3}
jobs=$(nproc)

[[ -d build-asan ]] || bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON -DHALVO_BUILD_BENCH=OFF
[[ -d build ]] || bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-asan -j"$jobs"
cmake --build build -j"$jobs"

load=()
stop_load() { ((${#load[@]})) && kill "${load[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_load EXIT
for ((i = 0; i < jobs; i++)); do
    (while :; do :; done) &
    load+=($!)
done
echo "== ${#load[@]} busy loops running"

for ((round = 1; round <= rounds; round++)); do
    for dir in build-asan build; do
        echo "== round $round of $rounds: $dir"
        (cd "$dir" && ctest --output-on-failure -j"$jobs" -L 'unit|stress|fault|host')
    done
done
echo "== all $rounds rounds passed under load"
