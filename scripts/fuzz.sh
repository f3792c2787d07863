#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build (default build-san/, see scripts/checks.sh) for
# VESK_FUZZ_SECONDS each (default 20), from its committed seeds in tests/fuzz/corpus/<name>/,
# with a fixed random seed (VESK_FUZZ_SEED, default 1) so that a run can be repeated.
# Fails on any crash, leak, time-out or sanitizer report; the input that did it is kept in
# <build>/fuzz-artifacts/. Arguments name the harnesses to run (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_SAN_BUILD_DIR:-$root/build-san}
seconds=${VESK_FUZZ_SECONDS:-20}
seed=${VESK_FUZZ_SEED:-1}
jobs=${VESK_JOBS:-$(nproc)}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do names+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
[ ${#names[@]} -gt 0 ] && [ -x "$build/fuzz/fuzz_${names[0]}" ] || {
  echo "fuzz: no harness built in $build/fuzz" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1 seeds="$root/tests/fuzz/corpus/$1"
  mkdir -p "$work/$name"
  # New inputs go to a scratch folder, so the committed seeds stay as they are.
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" -print_final_stats=1 \
      "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ok: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" \
      | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    echo "fuzz: $name FAILED"; tail -n 60 "$work/$name.log"; return 1
  fi
}

status=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
