#!/usr/bin/env bash
# Prints the shared libraries FILE needs beyond what every glibc system has (glibc's own,
# libstdc++, libgcc), one a line; nothing when there are none.
set -euo pipefail
ldd "${1:?usage: foreign-libs.sh FILE}" | awk '{print $1}' |
  grep -Ev '^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libstdc\+\+\.so\.6)$' || true
