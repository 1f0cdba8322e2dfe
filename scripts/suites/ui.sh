#!/usr/bin/env bash
# Front-end suite: logic tests under node, then type checks and lint.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
[ -d node_modules ] || npm ci --no-audit --no-fund
npm test
npm run lint
