#!/usr/bin/env bash
# Builds what is missing and runs every test suite. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ ! -f build/build.ninja ]; then
  EXTRA=()
  command -v ccache >/dev/null && EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  [ "${CI:-}" = "true" ] && EXTRA+=(-DQARN_WERROR=ON)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARN_TEST_BUILD=ON "${EXTRA[@]}" || exit 1
elif ! grep -q '^QARN_TEST_BUILD:BOOL=ON' build/CMakeCache.txt; then
  # The window suites need the test flavour of the shell beside the release one.
  cmake -S . -B build -DQARN_TEST_BUILD=ON || exit 1
fi
cmake --build build || exit 1

status=0
run_suite() {
  local name=$1; shift
  echo "=== $name"
  if ! "$@"; then
    echo "=== $name FAILED"
    status=1
  fi
}

JOBS=$(nproc 2>/dev/null || echo 2)
run_suite "C++ tests (ctest)" ctest --test-dir build --output-on-failure -j "$JOBS"
for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  run_suite "$(basename "$suite" .sh)" bash "$suite"
done

if [ "$status" -eq 0 ]; then echo "All test suites passed."; else echo "Some test suites failed."; fi
exit $status
