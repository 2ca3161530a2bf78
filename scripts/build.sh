#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with clang; extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CXX=clang++ CC=clang cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$build_dir" -j "$jobs"
