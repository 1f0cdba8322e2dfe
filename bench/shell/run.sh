#!/usr/bin/env bash
# Shell benchmark: invoke latency and channel throughput in the real window.
# Needs a test build (cmake -DQARN_TEST_BUILD=ON), Xvfb and WebKitWebDriver.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "${QARN_BUILD_DIR:-build}")
[ -x "$BUILD/app/shell_host" ] || { echo "bench/shell: $BUILD has no test build (-DQARN_TEST_BUILD=ON)" >&2; exit 1; }
QARN_BUILD_DIR="$BUILD" exec node bench/shell/bench.mjs
