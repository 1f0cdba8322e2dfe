#!/usr/bin/env bash
# The C++ suites (core and application layer) under AddressSanitizer and
# UBSan: builds their test binaries in build-fuzz (the clang build the fuzz
# targets use) and runs them with ctest against the same real peers as the
# gcc suites. Any heap fault or undefined behaviour fails the suite.
# QARN_ASAN_JOBS sets how many tests run at once (default: one a core and
# one more: the tests wait on their peers much of the time; on two cores
# three at once took 242 s against 317 s for two).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/phases.sh
. scripts/lib/build_fuzz.sh

phase "asan: configure" configure_build_fuzz || exit 1
phase "asan: build" cmake --build build-fuzz --target "${QARN_SANITIZED_SUITES[@]}" || exit 1

# Leaks are not this suite's concern (sessions end on detached threads).
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=${QARN_ASAN_JOBS:-$(($(nproc 2>/dev/null || echo 2) + 1))}
# Three tests stay out (QARN_ASAN_EXCLUDE, a ctest regex, sets which; empty
# runs every one): together a quarter of the sanitized run's CPU time on 2
# cores (70, 60 and 41 s against 4.6, 2.9 and 7.5 s under gcc), spent in
# what the sanitizers add nothing to: the SFTP reader's quirks against the
# test's own in-process server answering 3 MiB a byte a reply, a vault save
# killed in a child process over 30 rounds that each reopen the vault, and a
# clipboard flood whose bound is counted in the heap. Their code paths run
# sanitized in shorter tests of the same suites; the gcc suites run all three.
exclude=${QARN_ASAN_EXCLUDE-'^(SftpReader\.EveryQuirkDeliversTheWholeFile|VaultCrashTest\.KilledSavesLeaveTheOldOrTheNewFile|RdpChannelsTest\.CopiesFloodingAPageThatReadsNothingHoldOnlyTheNewest)$'}
phase "asan: tests" ctest --test-dir build-fuzz --output-on-failure -j "$jobs" ${exclude:+-E "$exclude"}
