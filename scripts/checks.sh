#!/usr/bin/env bash
# The checks beyond the suite: a clang build with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-san/ (or $VESK_SAN_BUILD_DIR) runs the test programs named in VESK_SAN_SUITES, then
# every libFuzzer harness for a short fixed time (scripts/fuzz.sh). CI (.ci/run) runs this after
# the whole suite. The programs it runs need neither a display nor a session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export VESK_SAN_BUILD_DIR=${VESK_SAN_BUILD_DIR:-$root/build-san}
# The app's own tests stay out: a sanitizer build of the app library would not fit CI's time.
suites=${VESK_SAN_SUITES:-common_unit;engine_unit;engine_integration;engine_e2e}

targets=(vesk_fuzz)
for suite in ${suites//;/ }; do
  [ -d "$root/tests/${suite%_*}/${suite##*_}" ] && targets+=("${suite}_tests")
done
echo "checks: sanitizer build in $VESK_SAN_BUILD_DIR (${targets[*]})"
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$VESK_SAN_BUILD_DIR/CMakeCache.txt" ]; then
  generator=(-G Ninja)
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$VESK_SAN_BUILD_DIR" "${generator[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_BUILD_TESTS=ON \
  -DVESK_BUILD_FUZZ=ON -DVESK_WARNINGS_AS_ERRORS=ON "-DVESK_TEST_SUITES=$suites" >/dev/null
cmake --build "$VESK_SAN_BUILD_DIR" --parallel "${VESK_JOBS:-$(nproc)}" --target "${targets[@]}"

# A leak, an address error or undefined behaviour fails the test that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0}

status=0
(cd "$VESK_SAN_BUILD_DIR" && ctest --output-on-failure --parallel "${VESK_JOBS:-$(nproc)}") || status=1
echo "checks: fuzzing each harness for ${VESK_FUZZ_SECONDS:-20}s"
bash "$root/scripts/fuzz.sh" || status=1
exit $status
