#!/usr/bin/env bash
# Installs the pinned client packages (from npm's cache when it has them, else from the
# registry) and runs the end-to-end suite with Node's test runner.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --offline --no-audit --no-fund >/dev/null 2>&1 || npm ci --no-audit --no-fund
# Debian 12's own Node (18) may predate --test-concurrency; only ask for it where it exists.
concurrency=()
if node --help | grep -q -- --test-concurrency; then concurrency=(--test-concurrency=3); fi
# A file whose tests have all ended is done, even if a handle of a peer it started (a pipe of
# a helper process that outlived its session, say) would keep its event loop alive: once a
# file's process hung there on a busy machine until ctest's time limit.
ending=()
if node --help | grep -q -- --test-force-exit; then ending=(--test-force-exit); fi
# Which files: all of them by default; "page" for the settings page's own tests (page_*),
# "app" for those of the agent executable on a display (app_*), "agent" for the others.
selection=${1:-all}
files=()
app_files=()
for file in ./*.test.mjs; do
  case $file in ./page_*) kind=page ;; ./app_*) kind=app ;; *) kind=agent ;; esac
  if [[ $selection != all && $selection != "$kind" ]]; then continue; fi
  if [[ $kind == app ]]; then app_files+=("$file"); else files+=("$file"); fi
done
status=0
if ((${#files[@]})); then
  node --test "${concurrency[@]}" "${ending[@]}" --test-reporter=spec "${files[@]}" || status=$?
fi
# The agent executable binds the built-in ports, which a port test of the harness uses too:
# its files run apart, one at a time.
if ((${#app_files[@]})); then
  node --test --test-concurrency=1 "${ending[@]}" --test-reporter=spec "${app_files[@]}" || status=$?
fi
exit "$status"
