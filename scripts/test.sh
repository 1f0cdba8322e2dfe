#!/usr/bin/env bash
# Builds what is missing and runs every test suite. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/phases.sh

EXTRA=()
if [ ! -f build/build.ninja ]; then
  command -v ccache >/dev/null && EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  [ "${CI:-}" = "true" ] && EXTRA+=(-DQARN_WERROR=ON -DQARN_BENCH=OFF -DQARN_DEBUG_INFO=OFF)
  EXTRA+=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
# Configure every time (it is quick): the window suites need the test flavour
# of the shell, and the front end is embedded only once ui/ is seen.
phase "configure" cmake -S . -B build -DQARN_TEST_BUILD=ON "${EXTRA[@]}" >/dev/null || exit 1
phase "build" cmake --build build || exit 1

status=0
failed=()
logs=build/suite-logs
rm -rf "$logs" && mkdir -p "$logs"
run_suite() {
  local name=$1; shift
  local log="$logs/${name//[^A-Za-z0-9_]/_}.log"
  echo "=== $name"
  if ! phase "$name" "$@" 2>&1 | tee "$log"; then
    echo "=== $name FAILED"
    status=1
    failed+=("$name|$log")
  fi
}

# What failed, again at the end where a CI log's tail shows it: the failing
# tests' names and their first error lines, a few dozen lines per suite.
failure_summary() {
  local entry name log
  for entry in "${failed[@]}"; do
    name=${entry%%|*}; log=${entry#*|}
    echo "=== FAILED: $name (whole output: $log)"
    {
      grep -E -A12 '^The following tests FAILED' "$log"
      grep -E -A4 '^[^ ]+:[0-9]+: Failure|ERROR: AddressSanitizer|runtime error:' "$log"
      grep -E -A6 '^\s*not ok |^\s*✖ ' "$log" | grep -v -E '^\s*(at |\.\.\.$)'
      grep -E 'fuzz: .* FAILED' "$log"
    } | cut -c1-300 | head -n 60
    echo "--- last lines of $name:"
    tail -n 5 "$log" | cut -c1-300
  done
}

# The sanitizer suites' clang build (build-fuzz) goes on beside the suites
# of this build, on CPU time nothing else wants: those suites wait on their
# peers much of the time, and the build takes what they leave. It runs
# under the idle scheduling class, not at nice 19: a login server forks
# each connection into a session of its own, and with the kernel's
# autogroups a nice 19 compiler on the same cores kept such sshd processes
# from running for seconds at a time (a password check through a jump host
# waited over a minute on two cores). The sanitizer suites run last, once
# the build has ended (their own build step then finds it done, or shows
# what failed).
. scripts/lib/build_fuzz.sh
prebuild_log=build/fuzz-prebuild.log
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
( configure_build_fuzz && "${idle[@]}" bash -c '. scripts/lib/build_fuzz.sh && build_fuzz_targets' ) >"$prebuild_log" 2>&1 &
prebuild=$!
prebuild_start=$SECONDS

JOBS=$(nproc 2>/dev/null || echo 2)
run_suite "C++ tests (ctest)" ctest --test-dir build --output-on-failure -j "$JOBS"
sanitized=()
for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  if grep -q 'build_fuzz.sh' "$suite"; then sanitized+=("$suite"); continue; fi
  run_suite "$(basename "$suite" .sh)" bash "$suite"
done
wait "$prebuild"
echo "--- sanitizer build beside the suites: ended $((SECONDS - prebuild_start)) s after it began"
for suite in "${sanitized[@]}"; do
  run_suite "$(basename "$suite" .sh)" bash "$suite"
done

echo "--- total: $SECONDS s"
[ "$status" -eq 0 ] || failure_summary
if [ "$status" -eq 0 ]; then echo "All test suites passed."; else echo "Some test suites failed."; fi
exit $status
