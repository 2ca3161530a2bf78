#!/usr/bin/env bash
# Benchmarks: makes sure nginx, nghttpd and h2load are present (apt-get only when missing), then runs
# bench/run.js with the given arguments (see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
command -v nginx >/dev/null 2>&1 || installed nginx-light || missing+=(nginx-light)
command -v h2load >/dev/null 2>&1 || installed nghttp2-client || missing+=(nghttp2-client)
command -v nghttpd >/dev/null 2>&1 || installed nghttp2-server || missing+=(nghttp2-server)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

exec node bench/run.js "$@"
