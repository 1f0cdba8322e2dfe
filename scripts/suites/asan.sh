#!/usr/bin/env bash
# The C++ suites (core and application layer) under AddressSanitizer and
# UBSan: builds their test binaries in build-fuzz (the clang build the fuzz
# targets use) and runs them with ctest against the same real peers as the
# gcc suites. Any heap fault or undefined behaviour fails the suite.
# QARN_ASAN_JOBS sets how many tests run at once (default: one a core).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/phases.sh
. scripts/lib/build_fuzz.sh

phase "asan: configure" configure_build_fuzz || exit 1
phase "asan: build" cmake --build build-fuzz --target "${QARN_SANITIZED_SUITES[@]}" || exit 1

# Leaks are not this suite's concern (sessions end on detached threads).
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=${QARN_ASAN_JOBS:-$(nproc 2>/dev/null || echo 2)}
phase "asan: tests" ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
