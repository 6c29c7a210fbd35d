#!/usr/bin/env bash
# How fast the tray's menu answers while printers do not answer (bench/tray_bench.mjs), on a
# virtual display of its own: bash bench/tray_bench.sh [build-dir]   (default build/default).
# Prints figures and the goal; takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
agent=$(realpath -m "$build/dovrel-print-agent")
[ -x "$agent" ] || { echo "tray_bench: build $agent first (target dovrel-print-agent)" >&2; exit 1; }
DOVREL_AGENT=$agent exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" node bench/tray_bench.mjs
