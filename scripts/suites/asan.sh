#!/usr/bin/env bash
# The SSH worker's fault tests under AddressSanitizer and UBSan: builds only
# their test binary in build-fuzz (the clang build the fuzz targets use) and
# runs it against real sshd servers. A freed object that libssh still calls,
# any other heap fault or undefined behaviour fails the suite.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/phases.sh
. scripts/lib/build_fuzz.sh

phase "asan: configure" configure_build_fuzz || exit 1
phase "asan: build" cmake --build build-fuzz --target qarn_ssh_asan_tests || exit 1

# Leaks are not this suite's concern (sessions end on detached threads).
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "asan: tests" ./build-fuzz/core/tests/qarn_ssh_asan_tests
