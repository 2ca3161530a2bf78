#!/usr/bin/env bash
# Builds the add-ons that ship inside the package, prebuilds/linux-x64/zorvane.node and
# prebuilds/linux-arm64/zorvane.node: Release builds that our clang cross-compiles against a
# Debian 11 root of each architecture (scripts/sysroot.sh, cmake/sysroot-toolchain.cmake),
# with nghttp2, OpenSSL, simdjson, libstdc++ and libgcc compiled in, so that each loads on any
# glibc Linux of its architecture from glibc 2.31 on, with node 18 or later and nothing else
# installed. Run by `npm pack` (prepack); needs what `npm run setup` installs. The roots are
# made once and kept in $ZORVANE_SYSROOT_CACHE (default: /var/cache/zorvane where it can be
# written, else build-prebuild/), so a new checkout on the same machine reuses them.
#
#   bash scripts/prebuild.sh [x64] [arm64]     (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(x64 arm64)
cache=${ZORVANE_SYSROOT_CACHE:-}
if [ -z "$cache" ]; then
  cache=$PWD/build-prebuild
  if mkdir -p /var/cache/zorvane 2>/dev/null && [ -w /var/cache/zorvane ]; then
    cache=/var/cache/zorvane
  fi
fi

bash scripts/fetch-simdjson.sh deps/simdjson
# Boost is header-only: this machine's 1.81 headers, alone in a folder of their own so that
# none of its other headers come before the root's.
boost_headers=$(echo '#include <boost/version.hpp>' | clang++ -xc++ -E -M - 2>/dev/null |
  grep -o '[^ ]*/boost/version\.hpp' | head -1 || true)
if [ -z "$boost_headers" ] || ! grep -q '^#define BOOST_VERSION 108100' "$boost_headers"; then
  echo "prebuild: needs the Boost 1.81 headers (libboost1.81-dev; npm run setup)" >&2
  exit 1
fi
mkdir -p build-prebuild/boost
ln -sfn "$(dirname "$boost_headers")" build-prebuild/boost/boost

for arch in "${arches[@]}"; do
  case "$arch" in
    x64) debian_arch=amd64 triple=x86_64-linux-gnu ;;
    arm64) debian_arch=arm64 triple=aarch64-linux-gnu ;;
    *) echo "prebuild: no such architecture: $arch (x64 or arm64)" >&2; exit 2 ;;
  esac
  started=$SECONDS
  sysroot="$cache/sysroot-bullseye-$debian_arch"
  bash scripts/sysroot.sh "$debian_arch" "$sysroot"
  build_dir=build-prebuild/linux-$arch
  target=prebuilds/linux-$arch
  echo "prebuild: building the add-on into $target"
  # Unpacked files keep their packages' dates, older than any object: a root made anew (other
  # packages, another place) gets a build folder made anew too.
  made_with="$sysroot $(cat "$sysroot/.zorvane-packages")"
  if [ "$(cat "$build_dir/sysroot.txt" 2>/dev/null)" != "$made_with" ]; then
    rm -rf "$build_dir"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/sysroot-toolchain.cmake" -DZORVANE_SYSROOT="$sysroot" \
      -DZORVANE_TARGET="$triple" -DZORVANE_BOOST_INCLUDE="$PWD/build-prebuild/boost" >/dev/null
    echo "$made_with" > "$build_dir/sysroot.txt"
  fi
  cmake --build "$build_dir" -j "$(nproc)"
  mkdir -p "$target"
  llvm-strip --strip-unneeded -o "$target/zorvane.node" "$build_dir/zorvane.node"

  unexpected=$(bash scripts/foreign-libs.sh "$target/zorvane.node" "$arch")
  if [ -n "$unexpected" ]; then
    echo "prebuild: $target/zorvane.node cannot load everywhere it should:" >&2
    echo "$unexpected" | sed 's/^/  /' >&2
    exit 1
  fi
  size="$(du -k "$target/zorvane.node" | cut -f1) KB"
  if [ "$arch" = "$(node -p process.arch)" ]; then
    node -e 'require(process.argv[1])' "$PWD/$target/zorvane.node"
    echo "prebuild: $target/zorvane.node ($size) loads; built in $((SECONDS - started)) s"
  else
    echo "prebuild: $target/zorvane.node ($size) built in $((SECONDS - started)) s"
  fi
done
