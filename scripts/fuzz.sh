#!/usr/bin/env bash
# Builds the libFuzzer harnesses of core/fuzz into build-fuzz/ and runs them all side by side,
# each on a scratch copy of its seeds (core/fuzz/corpus/<name>/ stays as it is): for SECONDS
# each from a random seed, to search; or, with --fixed, a set number of inputs each from seed 1,
# to check: the same inputs on every machine, however fast, so that a test run cannot fail on
# what another run of the same code passed. Prints each one's executions and coverage; fails
# when one finds a crash, a leak, a timeout or a mismatch, keeping the input that shows it under
# build-fuzz/findings/ and naming it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
fixed=0
if [ "$seconds" = --fixed ]; then
  fixed=1
elif ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS | --fixed" >&2
  exit 2
fi

# --fixed's inputs per harness: about 20 s each side by side on 15 cores, a minute on 2.
fixed_runs() {
  case $1 in
    answer_checks) echo 800000 ;;
    batch_post_reader | embeddings_readers) echo 400000 ;;
    content_coding) echo 40000 ;;
    *) echo 16000 ;;
  esac
}
BUILD_DIR=build-fuzz bash scripts/build.sh -DZORVANE_FUZZ=ON -DZORVANE_BUILD_ADDON=OFF \
  -DZORVANE_BUILD_TESTS=OFF

harnesses=(build-fuzz/core/fuzz/fuzz_*)
if [ ! -x "${harnesses[0]}" ]; then
  echo "fuzz: no harness in build-fuzz/core/fuzz" >&2
  exit 1
fi
# The harnesses' comparisons of pointers count as coverage, so where the system puts the
# process decides some of the path: --fixed keeps the addresses still where it may.
same_addresses=(env)
if [ "$fixed" = 1 ] && setarch -R true 2>/dev/null; then same_addresses=(setarch -R); fi
scratch=$(mktemp -d)
# Interrupted, the harnesses still running (this shell's own jobs) stop with it.
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT
findings=build-fuzz/findings/$(date +%Y%m%d-%H%M%S)
mkdir -p "$findings"

if [ "$fixed" = 1 ]; then
  echo "fuzz: ${#harnesses[@]} harnesses side by side, a fixed set of inputs each"
else
  echo "fuzz: ${#harnesses[@]} harnesses for ${seconds} s each, side by side"
fi
pids=()
for harness in "${harnesses[@]}"; do
  name=${harness##*/fuzz_}
  mkdir -p "$scratch/corpus/$name"
  seeds=core/fuzz/corpus/$name
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$scratch/corpus/$name/"; fi
  # An input that takes 10 s is a fault in itself: none comes near it, even on a loaded machine.
  if [ "$fixed" = 1 ]; then
    budget=(-seed=1 -runs="$(fixed_runs "$name")" -reload=0)
  else
    budget=(-max_total_time="$seconds")
  fi
  "${same_addresses[@]}" "$harness" "${budget[@]}" -timeout=10 -print_final_stats=1 \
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
