#!/usr/bin/env bash
# Fails, naming each file, when the project's C++ (core/, node_bindings/ and bench/native/, never
# deps/ or a build folder) differs from what clang-format 14 makes of it with the committed
# .clang-format. Changes nothing. To apply the format: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
# Pinned: another clang-format's output differs, and the check would flip with the machine.
format=clang-format-14
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format: $format not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -d '' files < <(find core node_bindings bench/native -type f \( -name '*.cpp' -o -name '*.hpp' \
  -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$(nproc)" "$format" --style=file -i
  echo "format: formatted ${#files[@]} files"
  exit 0
fi
# One line per file that needs formatting; clang-format's own diagnostics would be one per change.
unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c \
  '"$0" --style=file --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' "$format" | sort)
if [ -n "$unformatted" ]; then
  count=$(echo "$unformatted" | wc -l)
  echo "format: $count of ${#files[@]} files differ from what $format makes of them:" >&2
  echo "$unformatted" | sed 's/^/  /' >&2
  echo "format: apply it with: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
