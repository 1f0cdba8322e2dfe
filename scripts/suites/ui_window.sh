#!/usr/bin/env bash
# The front end's main window in the real program: the test build under
# Xvfb, driven by WebKitWebDriver (node --test, no npm packages).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=$(realpath "${QARN_BUILD_DIR:-build}")
if [ ! -x "$BUILD/app/qarn-app-testing" ]; then
  echo "ui window suite: $BUILD has no test build (configure with -DQARN_TEST_BUILD=ON)" >&2
  exit 1
fi
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null || { echo "ui window suite: $tool is missing" >&2; exit 1; }
done
export QARN_BUILD_DIR="$BUILD"
exec node --test ui/tests/window/
