#!/usr/bin/env bash
# The WebSocket endpoint's benchmark (bench/ws_bench.mjs) against the agent harness of a
# build: bash bench/ws_bench.sh [build-dir]   (default build/default). Prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
harness=$build/tests/e2e/agent_harness/dovrel_agent_harness
[ -x "$harness" ] || { echo "ws_bench: build $harness first (target dovrel_agent_harness)" >&2; exit 1; }
(cd tests/e2e && { npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
# A thousand connections need a thousand descriptors on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
DOVREL_AGENT_HARNESS=$harness DOVREL_FLOOR_BENCH=$build/bench/pipeline_bench exec node bench/ws_bench.mjs
