#!/usr/bin/env bash
# Builds the add-on that ships inside the package: prebuilds/<platform>-<arch>/zorvane.node, a
# Release build with nghttp2, OpenSSL and simdjson compiled in, so that it loads on any glibc
# Linux of its architecture with node 18 or later and nothing else installed. Run by `npm pack`
# (prepack); needs what `npm run setup` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-prebuild
target="prebuilds/$(node -p 'process.platform + "-" + process.arch')"

bash scripts/fetch-simdjson.sh deps/simdjson
echo "prebuild: building the add-on into $target"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CXX=clang++ CC=clang cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZORVANE_BUILD_TESTS=OFF
fi
cmake --build "$build_dir" -j "$(nproc)"
mkdir -p "$target"
strip --strip-unneeded -o "$target/zorvane.node" "$build_dir/zorvane.node"

# Only what every glibc system has may be needed at load time.
unexpected=$(bash scripts/foreign-libs.sh "$target/zorvane.node")
if [ -n "$unexpected" ]; then
  echo "prebuild: $target/zorvane.node needs $unexpected" >&2
  exit 1
fi
node -e 'require(process.argv[1])' "$PWD/$target/zorvane.node"
echo "prebuild: $target/zorvane.node ($(du -k "$target/zorvane.node" | cut -f1) KB) loads"
