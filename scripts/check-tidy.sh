#!/usr/bin/env bash
# Fails, naming each file and what clang-tidy 14 finds in it, when the committed .clang-tidy's
# checks fire on the project's own C++ (core/src, node_bindings/src, and their headers and
# core/include through them; never deps/ or the generated sources). Reads the compile commands
# of build/ (scripts/build.sh writes them), so the build must be configured first. One
# clang-tidy per source file, side by side; about 1.5 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
# Pinned like clang-format: another clang-tidy has other checks, and their findings differ.
tidy=clang-tidy-14
build_dir=${BUILD_DIR:-build}
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "tidy: $tidy not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "tidy: no $build_dir/compile_commands.json (bash scripts/build.sh writes it)" >&2
  exit 1
fi
# The sources the build compiles, so that each is checked with its own flags.
mapfile -d '' files < <(node -e '
  const path = require("node:path");
  const root = process.cwd() + path.sep;
  const own = /^(core\/src|node_bindings\/src)\//;
  const files = new Set();
  for (const { file, directory } of require(path.resolve(process.argv[1]))) {
    const relative = path.resolve(directory, file).replace(root, "");
    if (own.test(relative)) files.add(relative);
  }
  process.stdout.write([...files].sort().map((f) => f + "\0").join(""));
' "$build_dir/compile_commands.json")
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: $build_dir/compile_commands.json names none of the project's sources" >&2
  exit 1
fi
# A file's findings are printed together, and only when there are some.
one='out=$("$0" -p "$1" --quiet "$2" 2>&1) ||
  { printf "%s\n" "$out" | grep -v "warnings generated" >&2; echo "$2"; }'
failed=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c "$one" "$tidy" \
  "$build_dir" | sort)
if [ -n "$failed" ]; then
  count=$(echo "$failed" | wc -l)
  echo "tidy: clang-tidy finds faults (above) in $count of ${#files[@]} files:" >&2
  echo "$failed" | sed 's/^/  /' >&2
  exit 1
fi
echo "tidy: ${#files[@]} files checked, nothing found"
