#!/usr/bin/env bash
# The package passes lintian with no error and no warning (the remaining tags are informational).
set -euo pipefail
. "$(dirname "$0")/package_deb.sh"
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup --package)" >&2; exit 1; }
# Root is fine here: lintian only reads the package.
lintian --fail-on error,warning --display-level '>=info' "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "lintian: no error or warning for $(basename "$deb")"
