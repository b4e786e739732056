#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the whole test suite twice: a normal build and
# an AddressSanitizer + UndefinedBehaviorSanitizer build (with the fuzz targets); then the threaded
# core and window tests (CTest label "threaded") once more in a ThreadSanitizer build.
# Usage: scripts/test.sh [ctest arguments, e.g. -R config_test]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
mv_install_deps

jobs=$(nproc)
status=0
run_suite() {
  local dir=$1; shift
  local label=$1; shift
  local select=()
  if [ "$label" = "ThreadSanitizer" ]; then select=(-L threaded); fi
  echo "==== $label build ($dir)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  if [ "$label" = "ThreadSanitizer" ]; then
    # Only the threaded tests run here: build those and the programs they start, not the whole tree.
    local targets
    mapfile -t targets < <(ctest --test-dir "$dir" -N -L threaded | sed -n 's/^ *Test *#[0-9]*: *//p')
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" mvconsole mvcrawl mvctl mvmap mvdump mvsearch mvsearchd
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "==== $label tests"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${select[@]}" "${CTEST_ARGS[@]}"; then
    status=1
  fi
}

CTEST_ARGS=("$@")
# Leaks inside libsmbclient only (tests/lsan.supp); every other leak fails its test.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}"
run_suite build/normal "Normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_WERROR=ON
run_suite build/sanitize "Sanitizer" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMV_SANITIZE=ON -DMV_FUZZ=ON -DMV_WERROR=ON
# A report fails its test (exit code 66); the suppressions may name only Qt and libsmbclient.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
run_suite build/tsan "ThreadSanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMV_TSAN=ON -DMV_WERROR=ON

if [ $status -ne 0 ]; then
  echo "FAILED: see the test output above"
fi
exit $status
