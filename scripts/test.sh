#!/usr/bin/env bash
# Everything: install and build, the format checks (C++ and JS), ESLint and clang-tidy, the
# core's C++ tests (plain, under ASan + UBSan, under TSan), each fuzzing harness on a fixed set
# of inputs, the type check, the add-on's integration tests through the public API, the package
# as a consumer installs it, and the add-on's fault suite and soak under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== format"
bash scripts/check-format.sh
bash scripts/check-js.sh

echo "== clang-tidy"
bash scripts/check-tidy.sh

jobs=$(nproc)
echo "== core tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== core tests under ASan + UBSan"
BUILD_DIR=build-asan bash scripts/build.sh -DZORVANE_SANITIZE=address,undefined -DZORVANE_BUILD_ADDON=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== core tests under TSan"
BUILD_DIR=build-tsan bash scripts/build.sh -DZORVANE_SANITIZE=thread -DZORVANE_BUILD_ADDON=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzzing, a fixed set of inputs a harness"
bash scripts/fuzz.sh --fixed

echo "== types"
npx --no-install tsc --noEmit -p test/types

# Node 18's runner has no --test-concurrency (it runs files side by side anyway), and given a
# folder it would run the helpers in test/support too: the files are named one by one.
node_test=(node --test)
if node --help | grep -q -- '--test-concurrency'; then node_test+=(--test-concurrency="$jobs"); fi

echo "== package"
bash scripts/test-package.sh

echo "== add-on tests"
"${node_test[@]}" test/*.test.js

# node is not instrumented: the add-on's ASan runtime goes in first, through LD_PRELOAD.
echo "== add-on fault suite and soak under ASan + UBSan"
BUILD_DIR=build-addon-asan bash scripts/build.sh -DZORVANE_SANITIZE=address,undefined \
  -DZORVANE_BUILD_TESTS=OFF
if node --help | grep -q -- '--test-concurrency'; then node_test[2]=--test-concurrency=2; fi
LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ZORVANE_ADDON_PATH=build-addon-asan/zorvane.node ZORVANE_SANITIZED=1 \
  "${node_test[@]}" test/faults.test.js test/soak.test.js
