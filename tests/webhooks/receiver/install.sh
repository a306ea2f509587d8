#!/usr/bin/env bash
# Installs the receiver's locked npm packages when node_modules is missing or was installed from
# another lock file. The webhook tests run it once before they start a receiver.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stamp="$here/node_modules/.nps-installed-lock"
# Test processes run in parallel and each calls this: one installs while the others wait, since
# `npm ci` empties node_modules first and a receiver started meanwhile would find no package.
exec 9<"$here/package-lock.json"
flock 9
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  npm ci --prefix "$here" --prefer-offline --no-audit --no-fund --loglevel=error
  cp "$here/package-lock.json" "$stamp"
fi
