#!/usr/bin/env bash
# The agent executable's start-up, memory and idle CPU (bench/startup_bench.mjs), on a
# virtual display of its own: bash bench/startup_bench.sh [build-dir]   (default
# build/default). Prints figures; takes about two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
agent=$(realpath -m "$build/dovrel-print-agent")
[ -x "$agent" ] || { echo "startup_bench: build $agent first (target dovrel-print-agent)" >&2; exit 1; }
DOVREL_AGENT=$agent exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" node bench/startup_bench.mjs
