#!/usr/bin/env bash
# Usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS VERSION
# Builds the mail fuzzer with clang (libFuzzer, address and undefined-behaviour
# sanitizers) in WORK_DIR and runs it for SECONDS on the seed
# corpus. Does nothing and reports "skipped" (status 77) unless HALVO_FUZZ=1.
set -euo pipefail
src=$1
work=$2
seconds=$3
# The engine takes its version from the build.
version=$4
if [ "${HALVO_FUZZ:-}" != 1 ]; then
  echo "fuzzing skipped: set HALVO_FUZZ=1 to run it"
  exit 77
fi
cxx=${HALVO_FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "$cxx not found (install clang and libclang-rt-*-dev)"; exit 1; }

mkdir -p "$work/obj" "$work/corpus" "$work/artifacts"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$src/engine" -DHALVO_VERSION="\"$version\"")
read -r -a vmime_flags <<<"$(pkg-config --cflags vmime libpcre2-8)"
read -r -a vmime_libs <<<"$(pkg-config --libs vmime libpcre2-8)"

# Compile the engine and the target in parallel, then link with libFuzzer.
pids=()
objects=()
for file in "$src"/engine/*.cpp "$src/tests/fuzz/mail_fuzzer.cpp"; do
  object="$work/obj/$(basename "$file" .cpp).o"
  objects+=("$object")
  "$cxx" "${flags[@]}" "${vmime_flags[@]}" -c "$file" -o "$object" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" "${vmime_libs[@]}" -o "$work/mail_fuzzer"

# Fresh findings go to the work corpus; the seeds stay as written.
cd "$work"
export LSAN_OPTIONS="print_suppressions=0:suppressions=$src/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# libFuzzer's own exit code for a finding is 77, which ctest would take for
# "skipped": a finding must fail the test.
./mail_fuzzer -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
  -error_exitcode=1 -timeout_exitcode=1 \
  -dict="$src/tests/fuzz/mail.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$src/tests/fuzz/corpus"
