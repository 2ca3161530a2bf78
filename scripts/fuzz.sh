#!/usr/bin/env bash
# Builds the libFuzzer harnesses of core/fuzz into build-fuzz/ and runs them all side by side for
# SECONDS each, each on a scratch copy of its seeds (core/fuzz/corpus/<name>/ stays as it is).
# Prints each one's executions and coverage; fails when one finds a crash, a leak, a timeout or
# a mismatch, keeping the input that shows it under build-fuzz/findings/ and naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
BUILD_DIR=build-fuzz bash scripts/build.sh -DZORVANE_FUZZ=ON -DZORVANE_BUILD_ADDON=OFF \
  -DZORVANE_BUILD_TESTS=OFF

harnesses=(build-fuzz/core/fuzz/fuzz_*)
if [ ! -x "${harnesses[0]}" ]; then
  echo "fuzz: no harness in build-fuzz/core/fuzz" >&2
  exit 1
fi
scratch=$(mktemp -d)
# Interrupted, the harnesses still running (this shell's own jobs) stop with it.
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT
findings=build-fuzz/findings/$(date +%Y%m%d-%H%M%S)
mkdir -p "$findings"

echo "fuzz: ${#harnesses[@]} harnesses for ${seconds} s each, side by side"
pids=()
for harness in "${harnesses[@]}"; do
  name=${harness##*/fuzz_}
  mkdir -p "$scratch/corpus/$name"
  seeds=core/fuzz/corpus/$name
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$scratch/corpus/$name/"; fi
  # An input that takes 10 s is a fault in itself: none comes near it, even on a loaded machine.
  "$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$scratch/corpus/$name" >"$scratch/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
  name=${harnesses[$i]##*/fuzz_}
  log=$scratch/$name.log
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(grep -a '^stat::number_of_executed_units:' "$log" | awk '{print $2}' || true)
  coverage=$(grep -a ' cov: ' "$log" | tail -n 1 | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
  echo "fuzz: $name: ${runs:-?} executions, ${coverage:-no coverage line}"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $name FAILED (exit $status); its report begins:" >&2
    grep -av -e '^#[0-9]' -e '^INFO:' "$log" | head -n 40 | sed 's/^/  /' >&2
    for found in "$findings/$name-"*; do
      [ -e "$found" ] && echo "fuzz: $name: reproduce with ${harnesses[$i]} $found" >&2
    done
  fi
done
rmdir "$findings" 2>/dev/null || true
exit "$failed"
