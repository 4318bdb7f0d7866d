#!/usr/bin/env bash
# Installs the packages, builds, and filters the bundled sample mail into a
# throwaway home; prints the verdict record from its incoming log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF
home=$(mktemp -d /tmp/halvo-demo-XXXXXX)
echo "== throwaway home: $home"
status=0
HOME=$home USER=halvo-demo ./build-demo/filter/halvo-filter < samples/sample.eml || status=$?
echo "== halvo-filter exit status: $status"
echo "== $home/.halvo/incoming.log:"
cat "$home/.halvo/incoming.log"
echo "== files stored:"
(cd "$home" && find Maildir -type f | sort)
