# The local database of scripts/run, for scripts to source (after lib/pg.sh), from the repository
# root. A cluster under .local/pg/ on a port chosen once (.local/pg/port); its connection string
# is also left in .local/database-url.
#   setting NAME          NAME from the environment, else from ./.env (its last KEY=VALUE or
#                         KEY: VALUE line, quotes removed); empty when neither sets it.
#   local_db_configured   true when DATABASE_URL comes from the environment or ./.env, so the
#                         local cluster is not wanted.
#   local_db_start        starts the cluster unless it runs already; sets DATABASE_URL and
#                         LOCAL_DB_PORT, and LOCAL_DB_STARTED=1 when this call started it.
#   local_db_stop         stops the cluster.

setting() {
  local name=$1
  if [ -n "${!name:-}" ]; then
    printf '%s\n' "${!name}"
    return
  fi
  [ -f .env ] || return 0
  sed -nE "s/^[[:space:]]*(export[[:space:]]+)?$name[[:space:]]*[=:][[:space:]]*//p" .env | tail -n 1 |
    sed -E "s/[[:space:]]+#.*$//; s/^\"(.*)\"$/\\1/; s/^'(.*)'$/\\1/"
}

local_db_configured() { [ -n "$(setting DATABASE_URL)" ]; }

LOCAL_DB_DIR="$(pwd)/.local/pg"

local_db_start() {
  mkdir -p "$LOCAL_DB_DIR"
  [ -f "$LOCAL_DB_DIR/port" ] || pg_free_port >"$LOCAL_DB_DIR/port"
  LOCAL_DB_PORT=$(cat "$LOCAL_DB_DIR/port")
  LOCAL_DB_STARTED=""
  if ! pg_as_owner "$PG_BIN/pg_ctl" -D "$LOCAL_DB_DIR/data" status >/dev/null 2>&1; then
    pg_start "$LOCAL_DB_DIR" "$LOCAL_DB_PORT"
    LOCAL_DB_STARTED=1
  fi
  DATABASE_URL="postgres://postgres@127.0.0.1:$LOCAL_DB_PORT/postgres?sslmode=disable"
  echo "$DATABASE_URL" >.local/database-url
}

local_db_stop() { pg_stop "$LOCAL_DB_DIR"; }
