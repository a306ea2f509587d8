# Helpers for a PostgreSQL 15 cluster of our own, for scripts to source.
#   pg_start DIR PORT   initialises DIR (when new) and starts a server on 127.0.0.1:PORT with its
#                       socket in DIR/sock; as root the server runs as the postgres user.
#   pg_stop DIR         stops it (fast shutdown); quiet when it is not running.
#   pg_free_port        prints a free loopback TCP port.
PG_BIN=/usr/lib/postgresql/15/bin

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Ports are drawn below Linux's ephemeral range (32768-60999 by default): a port in that range
# may be held by some client's outgoing connection, which the probe below cannot see, and the
# server's bind would then fail with "Address already in use".
pg_free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 12768))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

pg_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  # The server's user must be able to reach the directory.
  local d
  d=$(cd "$dir" && pwd)
  while [ "$d" != "/" ]; do chmod o+x "$d" 2>/dev/null || true; d=$(dirname "$d"); done
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    pg_as_owner mkdir -p "$dir/data" "$dir/sock"
    pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  pg_as_owner mkdir -p "$dir/sock"
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1 -c max_connections=1000" start >/dev/null \
    || { cat "$dir/server.log" >&2; return 1; }
}

pg_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}
