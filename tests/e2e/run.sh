#!/usr/bin/env bash
# Installs the pinned client packages (from npm's cache when it has them, else from the
# registry) and runs the end-to-end suite with Node's test runner.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund
# Debian 12's own Node (18) may predate --test-concurrency; only ask for it where it exists.
concurrency=()
if node --help | grep -q -- --test-concurrency; then concurrency=(--test-concurrency=3); fi
# Which files: all of them by default; "page" for the settings page's own tests (page_*),
# "agent" for the others.
selection=${1:-all}
files=()
for file in ./*.test.mjs; do
  case $file in ./page_*) kind=page ;; *) kind=agent ;; esac
  if [[ $selection == all || $selection == "$kind" ]]; then files+=("$file"); fi
done
exec node --test "${concurrency[@]}" --test-reporter=spec "${files[@]}"
