#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (only those targets)
# and runs each for a bounded time. Exits non-zero when a target crashes,
# runs out of memory, or spends longer than the per-input limit on one input
# (a slow input is a failure: what a user picks must not freeze the window).
# QARN_FUZZ_SECONDS sets the time per target (default 3: in CI this is a
# check that every target and its seeds still run clean, and libFuzzer runs
# the whole seed corpus before it looks at the time; the long runs that
# look for new faults are made by hand, see the README),
# QARN_FUZZ_INPUT_SECONDS the limit per input (default 5), QARN_FUZZ_JOBS
# how many run at once (default: one a core).
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${QARN_FUZZ_SECONDS:-3}
input_seconds=${QARN_FUZZ_INPUT_SECONDS:-5}
. scripts/lib/phases.sh
. scripts/lib/build_fuzz.sh
phase "fuzz: configure" configure_build_fuzz || exit 1

targets=()
for src in core/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
phase "fuzz: build" cmake --build build-fuzz --target "${targets[@]}" || exit 1
fuzz_start=$SECONDS

# One target a core at a time (QARN_FUZZ_JOBS), each to its own log; the
# results are printed in the targets' order once all have ended.
run_target() {
  local t=$1 corpus seeds=() dict=() log="build-fuzz/$1.log"
  corpus=$(mktemp -d)
  [ -d "core/tests/fuzz/seeds/$t" ] && seeds+=("core/tests/fuzz/seeds/$t")
  [ -f "core/tests/fuzz/$t.dict" ] && dict+=("-dict=core/tests/fuzz/$t.dict")
  if "./build-fuzz/core/tests/$t" -max_total_time="$seconds" -timeout="$input_seconds" -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/artifacts/ "${dict[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(grep -Eo '^Done [0-9]+ runs' "$log" | tail -1 || true))"
  else
    echo "fuzz: $t FAILED; the crashing input is in build-fuzz/artifacts/"
    tail -n 60 "$log"
  fi
  rm -rf "$corpus"
}

jobs_max=${QARN_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n; done
  run_target "$t" >"build-fuzz/$t.result" 2>&1 &
done
wait
status=0
for t in "${targets[@]}"; do
  cat "build-fuzz/$t.result"
  grep -q "^fuzz: $t ok" "build-fuzz/$t.result" || status=1
done
echo "--- fuzz: runs: $((SECONDS - fuzz_start)) s"
exit $status
