#!/usr/bin/env bash
# Installs what the build and the tests need (Debian, as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get -o Acquire::Retries=3 update
apt-get -o Acquire::Retries=3 install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libvmime-dev libicu-dev libcgicc-dev libpcre2-dev libgtest-dev libgmock-dev libbenchmark-dev \
  clang strace python3
# libFuzzer and the sanitizer runtimes for the clang that came with the system.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
apt-get -o Acquire::Retries=3 install -y --no-install-recommends "libclang-rt-${clang_major}-dev"
