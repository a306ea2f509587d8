# Runs one of the command-line tools (nps-report, nps-admin) the way scripts/run runs the server:
# built from this checkout in build/release, and, without a DATABASE_URL in the environment or
# ./.env, against scripts/run's local cluster (started for the run and stopped after it when it
# was not running). The tool runs in the caller's directory, so paths it is given mean what they
# say there. Sourced by scripts/report and scripts/admin with TOOL set.
set -euo pipefail
caller=$(pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/lib/pg.sh"
. "$root/scripts/lib/local_db.sh"

want_local=""
local_db_configured || want_local=1

cd "$root"
./scripts/setup >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNPS_TESTS=OFF >/dev/null
cmake --build build/release --target "$TOOL" >&2
if [ -n "$want_local" ]; then
  LOCAL_DB_DIR="$root/.local/pg"
  if [ ! -f "$LOCAL_DB_DIR/data/PG_VERSION" ]; then
    echo "$TOOL: no DATABASE_URL, and no local database yet: ./scripts/run creates it" >&2
    exit 2
  fi
  local_db_start
  if [ -n "$LOCAL_DB_STARTED" ]; then trap 'cd "$root" && local_db_stop' EXIT; fi
  export DATABASE_URL
fi
cd "$caller"
status=0
"$root/build/release/$TOOL" "$@" || status=$?
exit "$status"
