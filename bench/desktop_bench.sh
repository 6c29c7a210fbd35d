#!/usr/bin/env bash
# The agent executable's benchmarks on a virtual display of their own:
#   bash bench/desktop_bench.sh [build-dir] [tray|startup]   (default build/default, tray)
# tray runs bench/tray_bench.mjs (how fast the tray's menu answers while printers do not
# answer, against its goal; about a minute), startup runs bench/startup_bench.mjs (start-up,
# memory and idle CPU; about two minutes). Prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bench=${2:-tray}
agent=$(realpath -m "$build/dovrel-print-agent")
[ -x "$agent" ] || { echo "desktop_bench: build $agent first (target dovrel-print-agent)" >&2; exit 1; }
case $bench in
  tray | startup) ;;
  *) echo "desktop_bench: no benchmark named $bench (tray or startup)" >&2 && exit 1 ;;
esac
(cd tests/e2e && { npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
DOVREL_AGENT=$agent exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" node "bench/${bench}_bench.mjs"
