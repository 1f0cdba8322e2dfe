#!/usr/bin/env bash
# The SSH worker's fault tests under AddressSanitizer: builds only their
# test binary in build-asan and runs it against real sshd servers. A freed
# object that libssh still calls, or any other heap fault, fails the suite.
set -uo pipefail
cd "$(dirname "$0")/../.."

mkdir -p build-asan
if [ ! -f build-asan/build.ninja ]; then
  extra=()
  command -v ccache >/dev/null && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Debug: the sanitizer finds the same faults, and the build takes half the time.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQARN_ASAN=ON -DQARN_TESTS=ON "${extra[@]}" \
    >build-asan/configure.log 2>&1 || { cat build-asan/configure.log; exit 1; }
fi
cmake --build build-asan --target qarn_ssh_asan_tests || exit 1

# Leaks are not this suite's concern (sessions end on detached threads).
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
exec ./build-asan/core/tests/qarn_ssh_asan_tests
