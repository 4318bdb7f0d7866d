#!/usr/bin/env bash
# Installs what the build and the tests need (Debian, as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libvmime-dev libcgicc-dev libgtest-dev libgmock-dev libbenchmark-dev
