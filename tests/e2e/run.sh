#!/usr/bin/env bash
# Installs the pinned client packages (from npm's cache when it has them, else from the
# registry) and runs the end-to-end suite with Node's test runner.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund
exec node --test --test-concurrency=3 --test-reporter=spec ./*.test.mjs
