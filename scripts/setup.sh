#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (Debian packages, npm packages from the lock
# file) and builds the add-on and the core tests, saying what it does as it goes. Idempotent:
# installs only what is missing. Without root and without sudo it names the packages to install
# and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(clang lld llvm libclang-rt-14-dev clang-format-14 clang-tidy-14 cmake ninja-build pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev nlohmann-json3-dev libgtest-dev ca-certificates nginx-light
  nghttp2-client python3-numpy qemu-user-static)
# The private-CA tests: certificates made by the openssl command, served by nginx and haproxy.
packages+=(openssl haproxy)
# The real-server tests of the HTTP/1.1 and 'auto' modes.
packages+=(python3-uvicorn python3-hypercorn golang-go lighttpd caddy)
# Compressed answers: the static zlib and libzstd linked in, zstd for the test's bodies.
packages+=(zlib1g-dev libzstd-dev zstd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: install them as root, then run this again:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

if [ ! -d node_modules/node-addon-api ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing the npm packages of package-lock.json"
  # LanceDB (a devDependency) pulls in an ONNX runtime whose install script would download CUDA
  # builds from outside the registry on linux-x64; its CPU build ships in the package.
  ONNXRUNTIME_NODE_INSTALL_CUDA=skip npm ci --no-audit --no-fund
fi

bash scripts/fetch-simdjson.sh deps/simdjson
bash scripts/build.sh "$@"
