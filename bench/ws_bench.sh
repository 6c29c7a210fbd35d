#!/usr/bin/env bash
# The WebSocket endpoint's benchmarks against the agent harness of a build:
#   bash bench/ws_bench.sh [build-dir] [ws|log]   (default build/default, ws)
# ws runs bench/ws_bench.mjs (latency, throughput, fan-out, memory), log runs
# bench/log_bench.mjs (how fast refused traffic makes the log grow). Prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bench=${2:-ws}
harness=$build/tests/e2e/agent_harness/dovrel_agent_harness
[ -x "$harness" ] || { echo "ws_bench: build $harness first (target dovrel_agent_harness)" >&2; exit 1; }
[ -f "bench/${bench}_bench.mjs" ] || { echo "ws_bench: no benchmark named $bench (ws or log)" >&2; exit 1; }
(cd tests/e2e && { npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
# Thousands of connections need as many descriptors on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
DOVREL_AGENT_HARNESS=$harness DOVREL_FLOOR_BENCH=$build/bench/pipeline_bench exec node "bench/${bench}_bench.mjs"
