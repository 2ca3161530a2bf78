#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with clang; extra arguments go to cmake.
# The build's own progress and errors are shown as they come.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  echo "build: configuring $build_dir"
  if ! CXX=clang++ CC=clang cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "$@" > "$build_dir.configure.log" 2>&1; then
    cat "$build_dir.configure.log" >&2
    rm -f "$build_dir/CMakeCache.txt"
    echo "build: configuring $build_dir failed (above)" >&2
    exit 1
  fi
fi
echo "build: building $build_dir with $jobs jobs"
cmake --build "$build_dir" -j "$jobs"
