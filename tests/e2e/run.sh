#!/usr/bin/env bash
# Runs the browser tests: installs the locked npm packages when node_modules is missing or was
# installed from another lock file, then every *.test.mjs here through node's test runner.
# Needs NPS_SERVER_BINARY, NPS_ROOT and NPS_TEST_DATABASE_URL (see lib/harness.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp="$here/node_modules/.nps-installed-lock"

if ! cmp -s "$here/package-lock.json" "$stamp"; then
  npm ci --prefix "$here" --prefer-offline --no-audit --no-fund --loglevel=error
  cp "$here/package-lock.json" "$stamp"
fi

cd "$here"
exec node --test --test-reporter=tap ./*.test.mjs
