#!/usr/bin/env bash
# Installs the package on this machine (dpkg -i), runs the unit's ExecStart as the unit's user, in
# the unit's working directory, with an environment made as systemd makes it (a clean one plus
# the unit's EnvironmentFile, edited here as an operator would), against the test database;
# completes a survey cycle over HTTP; stops the server with SIGTERM; then removes the package
# (the configuration stays), purges it, and checks that nothing of it is left: no file, no user,
# no group, no /etc/nps-server.
#
# It changes the machine, so it runs only as root (CTest counts it as skipped otherwise), refuses
# to touch an nps-server installed or a user nps-server made by someone else, and purges the
# package on every way out.
set -euo pipefail
. "$(dirname "$0")/package_deb.sh"
. "$NPS_ROOT/scripts/lib/pg.sh"
: "${NPS_TEST_DATABASE_URL:?NPS_TEST_DATABASE_URL is not set}"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
for tool in curl jq setpriv; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup --package)" >&2; exit 1; }
done

installed() { dpkg-query -W -f='${Status}' nps-server 2>/dev/null | grep -qv '^unknown ok not-installed$'; }
if installed || getent passwd nps-server >/dev/null || getent group nps-server >/dev/null ||
  [ -e /etc/nps-server ]; then
  echo "nps-server (the package, its user or /etc/nps-server) is already on this machine;" \
    "this test installs and purges the package and leaves an existing installation alone" >&2
  exit 1
fi

# dpkg takes a lock that another package manager may hold for a while: wait for it.
dpkg_run() {
  local out
  for _ in $(seq 1 120); do
    if out=$(dpkg "$@" 2>&1); then
      [ -z "$out" ] || echo "$out"
      return 0
    fi
    if ! grep -q 'lock' <<<"$out"; then
      echo "$out" >&2
      return 1
    fi
    sleep 1
  done
  echo "$out" >&2
  return 1
}

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  if installed; then
    echo "purging the package after a failure" >&2
    dpkg_run --purge nps-server >&2 || status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# What could be left behind: anything named after the package, and files of no known user or
# group (the user is gone after the purge). Compared before and after.
leftovers() {
  find /etc /usr /lib /var /opt /srv /nonexistent -xdev \
    \( -path /var/log -o -path /var/cache/apt -o -path /var/tmp \) -prune -o \
    \( -name '*nps-server*' -o -nouser -o -nogroup \) -print 2>/dev/null | LC_ALL=C sort || true
}
leftovers >"$tmp/before"

echo "installing $(basename "$deb")"
dpkg_run -i "$deb"
version=$(dpkg-query -W -f='${Version}' nps-server)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for bin in nps-server nps-report nps-admin; do
  got=$("/usr/bin/$bin" --version) || true
  [ "$got" = "$bin $version" ] || fail "$bin --version printed '$got', the package is $version"
done

unit=/lib/systemd/system/nps-server.service
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(setting User)
group=$(setting Group)
workdir=$(setting WorkingDirectory)
envfile=$(setting EnvironmentFile)
exec_start=$(setting ExecStart)
[ -n "$user" ] && [ -n "$workdir" ] && [ -n "$envfile" ] && [ -n "$exec_start" ] ||
  { echo "the unit lacks User, WorkingDirectory, EnvironmentFile or ExecStart" >&2; exit 1; }

uid=$(id -u "$user") || { echo "the package made no user $user" >&2; exit 1; }
[ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
[ "$(getent passwd "$user" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$user can log in"
getent group "$group" >/dev/null || fail "the package made no group $group"
[ "$(stat -c '%a %U' "$envfile")" = "600 root" ] || fail "$envfile is $(stat -c '%a %U' "$envfile"), not 600 root"
dpkg-query -W -f='${Conffiles}' nps-server | grep -q " $envfile " || fail "$envfile is not a conffile"
# Unconfigured, the service could not start: installing leaves it to the operator to enable.
[ ! -e /etc/systemd/system/multi-user.target.wants/nps-server.service ] || fail "installing enabled the unit"

# The operator's step: the database and the address go into the environment file.
port=$(pg_free_port)
printf 'DATABASE_URL=%s\nADDR=127.0.0.1:%s\n' "$NPS_TEST_DATABASE_URL" "$port" >>"$envfile"

# The environment systemd gives the service: its own few variables, then the file's assignments
# (KEY=VALUE, comments and blank lines skipped, one pair of surrounding quotes dropped).
service_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  HOME=/nonexistent USER="$user" LOGNAME="$user")
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  key=${line%%=*} value=${line#*=}
  [[ $value =~ ^\"(.*)\"$ ]] && value=${BASH_REMATCH[1]}
  service_env+=("$key=$value")
done <"$envfile"

cd "$workdir"
setpriv --reuid="$user" --regid="$group" --init-groups \
  env -i "${service_env[@]}" $exec_start >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
cd /

base="http://127.0.0.1:$port"
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$base/healthz" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.err" >&2; echo "the server exited" >&2; exit 1; }
  sleep 0.1
done
# /proc/PID belongs to the process's effective user.
[ "$(stat -c %U "/proc/$server_pid")" = "$user" ] || fail "the server runs as $(stat -c %U "/proc/$server_pid")"

# One survey cycle, in the order a host and the form page go through it.
request() { # METHOD PATH [BODY] [HEADER] -> "STATUS BODY"
  local args=(-s -X "$1" -w '\n%{http_code}' "$base$2")
  [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' -d "$3")
  [ -n "${4:-}" ] && args+=(-H "$4")
  local out
  out=$(curl "${args[@]}")
  echo "${out##*$'\n'} ${out%$'\n'*}"
}
expect() { # WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: want '$3', got '${2:0:300}'"
}
produto="pacote_$RANDOM$RANDOM"
pedido='{"produto_nome":"'$produto'","inquilino_codigo":"t1","inquilino_nome":"Inquilino Um",
  "usuario_codigo":"u1","usuario_nome":"Usuario Um","usuario_email":"u1@example.com"}'

got=$(request POST /api/nps/pedido "$pedido")
id=$(jq -r '.id // empty' <<<"${got#* }" 2>/dev/null || true)
expect "open request" "$got" "200 {\"pode_abrir\":true,\"id\":\"$id\"}"
[ -n "$id" ] || { echo "no grant, no cycle" >&2; exit 1; }

form=$(curl -s -w '\n%{http_code} %{content_type}' "$base/nps/$produto/$id/form")
expect "form page" "${form##*$'\n'}" "200 text/html; charset=utf-8"
[[ $form == *"$id"* ]] || fail "the form page does not carry the request's id"
expect "form page's style sheet" "$(curl -s -o /dev/null -w '%{http_code}' "$base/static/nps/form.css")" 200

expect "score" "$(request PATCH "/api/nps/$produto/$id" '{"nota":9}')" '200 {"ok":true}'
fragment=$(request PATCH "/api/nps/$produto/$id" '{"justificativa":"Muito bom","finalizar":true}' 'HX-Request: true')
expect "finishing" "${fragment%% *}" 200
[[ $fragment == *"Muito bom"* ]] || fail "the fragment after finishing does not show the justification"
expect "asked again" "$(request POST /api/nps/pedido "$pedido")" \
  '200 {"pode_abrir":false,"motivo":"resposta_recente"}'

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
expect "exit status after SIGTERM" "$status" 0
grep -q ' bye$' "$tmp/server.err" || fail "no 'bye' in the server's log"
[ "$failures" -eq 0 ] || cat "$tmp/server.err" >&2

# Removing keeps the configuration and the user; purging takes everything.
dpkg_run -r nps-server
[ -f "$envfile" ] || fail "removing the package (not purging) deleted $envfile"
dpkg_run --purge nps-server
installed && fail "the package is still known to dpkg after the purge"
getent passwd "$user" >/dev/null && fail "the user $user is left"
getent group "$group" >/dev/null && fail "the group $group is left"
[ -e /etc/nps-server ] && fail "/etc/nps-server is left"
leftovers >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >&2; then fail "files are left after the purge (above)"; fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "installed, served a survey cycle as $user, purged without a trace"
