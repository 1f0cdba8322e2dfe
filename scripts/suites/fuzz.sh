#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz (only those targets)
# and runs each for a bounded time. Exits non-zero when a target crashes,
# runs out of memory, or spends longer than the per-input limit on one input
# (a slow input is a failure: what a user picks must not freeze the window).
# QARN_FUZZ_SECONDS sets the time per target (default 20),
# QARN_FUZZ_INPUT_SECONDS the limit per input (default 5).
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${QARN_FUZZ_SECONDS:-20}
input_seconds=${QARN_FUZZ_INPUT_SECONDS:-5}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)"
  exit 1
fi
mkdir -p build-fuzz
if [ ! -f build-fuzz/build.ninja ]; then
  extra=()
  command -v ccache >/dev/null && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQARN_FUZZ=ON -DQARN_TESTS=ON "${extra[@]}" \
    >build-fuzz/configure.log 2>&1 || { cat build-fuzz/configure.log; exit 1; }
fi

targets=()
for src in core/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz --target "${targets[@]}" || exit 1

status=0
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  seeds=()
  [ -d "core/tests/fuzz/seeds/$t" ] && seeds+=("core/tests/fuzz/seeds/$t")
  dict=()
  [ -f "core/tests/fuzz/$t.dict" ] && dict+=("-dict=core/tests/fuzz/$t.dict")
  log="build-fuzz/$t.log"
  if "./build-fuzz/core/tests/$t" -max_total_time="$seconds" -timeout="$input_seconds" -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/artifacts/ "${dict[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || grep -Eo '#[0-9]+' "$log" | tail -1))"
  else
    echo "fuzz: $t FAILED; the crashing input is in build-fuzz/artifacts/"
    tail -n 60 "$log"
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
