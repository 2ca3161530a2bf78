#!/usr/bin/env bash
# Prints what keeps the add-on FILE from loading on every glibc Linux of ARCH (x64 or arm64;
# default: this machine's) from glibc 2.31 on, one a line, and nothing when there is nothing:
# another architecture, a shared library beyond glibc's own (libstdc++ and libgcc_s included:
# the shipped add-on has them inside), a symbol version newer than GLIBC_2.31 or not glibc's,
# or a symbol left for the system to supply that glibc 2.31 has not (only Node-API's may be).
# Reads the file and runs nothing, so it checks an add-on of any architecture.
set -euo pipefail
file=${1:?usage: foreign-libs.sh FILE [x64|arm64]}
arch=${2:-$(case "$(uname -m)" in aarch64) echo arm64 ;; *) echo x64 ;; esac)}
case "$arch" in
  x64) machine='Advanced Micro Devices X86-64' loader='ld-linux-x86-64.so.2' ;;
  arm64) machine='AArch64' loader='ld-linux-aarch64.so.1' ;;
  *) echo "foreign-libs.sh: no such architecture: $arch" >&2; exit 2 ;;
esac
newest=2.31

found=$(LC_ALL=C readelf -h "$file" | sed -n 's/^ *Machine: *//p')
[ "$found" = "$machine" ] || echo "built for $found, not $arch"
LC_ALL=C readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
  grep -Exv "libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|${loader//./\\.}" |
  sed 's/^/needs /' || true
# Undefined dynamic symbols: "NAME@VERSION" or a bare NAME; weak ones may stay unresolved.
LC_ALL=C readelf --dyn-syms -W "$file" | awk '$7 == "UND" && $8 != "" { print $5, $8 }' |
  while read -r binding symbol; do
    name=${symbol%%@*} version=${symbol#*@}
    version=${version#@}
    if [ "$name" = "$symbol" ]; then
      case "$binding $name" in
        WEAK\ * | *\ napi_* | *\ node_api_*) ;;
        *) echo "leaves $name to the system, which glibc $newest does not have" ;;
      esac
    elif [[ $version != GLIBC_* ]]; then
      echo "references $symbol"
    elif [ "$(printf '%s\n' "${version#GLIBC_}" "$newest" | sort -V | tail -1)" != "$newest" ]; then
      echo "references $symbol, newer than glibc $newest"
    fi
  done
