#!/usr/bin/env bash
# Everything: install and build, the core's C++ tests, the same tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the add-on's integration tests through the public API.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== core tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== core tests under ASan + UBSan"
BUILD_DIR=build-asan bash scripts/build.sh -DZORVANE_SANITIZE=address,undefined \
  -DZORVANE_BUILD_ADDON=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

echo "== add-on tests"
node --test --test-concurrency="$(nproc)" test/
