#!/usr/bin/env bash
# Runs the examples of docs/api.md against a real nps-server and compares each documented reply
# with the one the server gives, so the reference cannot drift from the service. Then checks that
# every error text the endpoints can send appears in the reference.
#
# The format (docs/api.md explains it to its readers under "How the examples are checked"): a
# fenced block marked `sh example` holds a command, run with bash after http://localhost:8080 is
# replaced by the server's address; the next fenced block, marked `http reply`, holds the status
# line, the headers the reply must carry, a blank line and the body ("…" = not compared). $NAME in
# a reply stands for a UUID, bound on first sight and exported to the later commands.
#
# Needs NPS_SERVER_BINARY, NPS_TEST_DATABASE_URL and NPS_ROOT (scripts/test and CTest set them);
# runs on its own scratch database, dropped at the end.
set -euo pipefail
root=${NPS_ROOT:?NPS_ROOT is not set}
server=${NPS_SERVER_BINARY:?NPS_SERVER_BINARY is not set}
admin_url=${NPS_TEST_DATABASE_URL:?NPS_TEST_DATABASE_URL is not set}
doc="$root/docs/api.md"
. "$root/scripts/lib/pg.sh"
for tool in curl jq psql; do
  command -v "$tool" >/dev/null || { echo "api_examples: $tool is missing (scripts/setup --package)" >&2; exit 1; }
done

# The connection string with its database replaced (URI or keyword/value form).
with_database() {
  local url=$1 db=$2
  case "$url" in
    postgres://* | postgresql://*)
      local scheme=${url%%://*} rest=${url#*://} query=""
      [[ $rest == *\?* ]] && query="?${rest#*\?}" && rest=${rest%%\?*}
      echo "$scheme://${rest%%/*}/$db$query"
      ;;
    *) echo "$url dbname=$db" ;;
  esac
}

tmp=$(mktemp -d)
db="nps_docs_$$_$RANDOM"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  psql "$admin_url" -qAtc "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

psql "$admin_url" -v ON_ERROR_STOP=1 -qAtc "CREATE DATABASE $db" >/dev/null
# The identity-verification file that docs/api.md shows: one product, the documented secret.
secret='exemplo-de-segredo-da-loja-verificada-0123'
printf '# produto segredo\nloja_verificada %s\n' "$secret" >"$tmp/verificacao"
# The results dashboard is on, with one key for the product "loja", which the examples of its
# JSON twins use as $PAINEL_CHAVE (the survey routes answer exactly as without it).
export PAINEL_CHAVE="npsk_chave-de-exemplo-da-documentacao"
printf '%s docs loja\n' "$(printf '%s' "$PAINEL_CHAVE" | sha256sum | cut -d' ' -f1)" >"$tmp/chaves"
# Starts the server on a free port; another process may take the port first, so a bind failure
# tries another one.
start_server() {
  port=$(pg_free_port)
  base="http://127.0.0.1:$port"
  (cd "$root" && exec env DATABASE_URL="$(with_database "$admin_url" "$db")" ADDR="127.0.0.1:$port" \
    NPS_VERIFICACAO="$tmp/verificacao" PAINEL_CHAVES="$tmp/chaves" "$server" >"$tmp/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$base/healthz" && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      server_pid=""
      grep -q "already in use" "$tmp/server.log" && return 2
      echo "the server exited:" >&2
      cat "$tmp/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "the server did not answer /healthz within 30 s" >&2
  return 1
}
for attempt in 1 2 3 4 5; do
  started=0
  start_server || started=$?
  [ "$started" -eq 2 ] || break
done
[ "$started" -eq 0 ] || exit 1

# Reads the examples: commands[i], replies[i] and where the command starts in the file.
commands=() replies=() lines=()
block="" text="" n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  if [ -z "$block" ]; then
    case "$line" in
      '```sh example') block=command text="" start=$n ;;
      '```http reply') block=reply text="" ;;
    esac
    continue
  fi
  if [ "$line" != '```' ]; then
    text+="$line"$'\n'
    continue
  fi
  if [ "$block" = command ]; then
    if [ ${#commands[@]} -ne ${#replies[@]} ]; then
      echo "docs/api.md:$start: the example before this one has no http reply block" >&2; exit 1
    fi
    commands+=("$text") lines+=("$start")
  else
    if [ ${#commands[@]} -ne $((${#replies[@]} + 1)) ]; then
      echo "docs/api.md:$n: an http reply block with no sh example before it" >&2; exit 1
    fi
    replies+=("$text")
  fi
  block=""
done <"$doc"
[ -z "$block" ] || { echo "docs/api.md: a block is not closed" >&2; exit 1; }
[ ${#commands[@]} -gt 0 ] || { echo "docs/api.md: no examples found" >&2; exit 1; }
[ ${#commands[@]} -eq ${#replies[@]} ] || { echo "docs/api.md: the last example has no reply" >&2; exit 1; }

uuid_re='^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
failures=0
fail() {
  echo "FAIL docs/api.md:$1: $2" >&2
  failures=$((failures + 1))
}

# Compares the body; binds the $NAME placeholders met for the first time (exported).
body_matches() {
  local expected=$1 actual=$2 name prefix value
  while [[ $expected =~ \$([A-Z][A-Z0-9_]*) ]]; do
    name=${BASH_REMATCH[1]}
    if [ -n "${!name:-}" ]; then
      expected=${expected//"\$$name"/${!name}}
      continue
    fi
    prefix=${expected%%"\$$name"*}
    [[ $actual == "$prefix"* ]] || return 1
    value=${actual:${#prefix}:36}
    [[ $value =~ $uuid_re ]] || return 1
    export "$name=$value"
    expected=${expected//"\$$name"/$value}
  done
  [ "$expected" = "$actual" ]
}

check_example() {
  local at=$1 command=$2 reply=$3 out status want_status head body want_head want_body line
  command=${command//http:\/\/localhost:8080/$base}
  if ! out=$(cd "$tmp" && bash -c "set -o pipefail; $command" 2>"$tmp/stderr"); then
    fail "$at" "the command failed: $(cat "$tmp/stderr")"
    return
  fi
  out=${out//$'\r'/}
  # An interim reply (100 Continue) comes before the real one.
  while [[ $out == HTTP/1.1\ 1[0-9][0-9]\ * && $out == *$'\n\n'* ]]; do out=${out#*$'\n\n'}; done
  if [[ $out == *$'\n\n'* ]]; then head=${out%%$'\n\n'*} body=${out#*$'\n\n'}; else head=$out body=""; fi
  want_head=${reply%%$'\n\n'*}
  want_head=${want_head%$'\n'}
  if [[ $reply == *$'\n\n'* ]]; then want_body=${reply#*$'\n\n'}; else want_body=""; fi
  while [[ $want_body == *$'\n' ]]; do want_body=${want_body%$'\n'}; done
  while [[ $body == *$'\n' ]]; do body=${body%$'\n'}; done

  status=${head%%$'\n'*}
  want_status=${want_head%%$'\n'*}
  if [ "$status" != "$want_status" ]; then
    fail "$at" "status: want '$want_status', got '$status'"$'\n'"$out"
    return
  fi
  local -A headers=()
  while IFS= read -r line; do
    [[ $line == *:* ]] || continue
    local name=${line%%:*}
    headers[${name,,}]=${line#*: }
  done <<<"${head#*$'\n'}"
  if [[ $want_head == *$'\n'* ]]; then
    while IFS= read -r line; do
      local name=${line%%:*} value=${line#*: }
      if [ "${headers[${name,,}]-<absent>}" != "$value" ]; then
        fail "$at" "header $name: want '$value', got '${headers[${name,,}]-<absent>}'"
      fi
    done <<<"${want_head#*$'\n'}"
  fi
  if [ "$want_body" != "…" ] && ! body_matches "$want_body" "$body"; then
    fail "$at" "body: want"$'\n'"$want_body"$'\n'"got"$'\n'"$body"
  fi
}

for i in "${!commands[@]}"; do
  check_example "${lines[$i]}" "${commands[$i]}" "${replies[$i]}"
done
echo "ran ${#commands[@]} examples of docs/api.md"

# The usuario_hash functions of docs/api.md and of the README (blocks marked `python usuario_hash`,
# `js usuario_hash` and `sh usuario_hash`): each computes the hash of a user of its own, which the
# server must accept with a grant, and a hash for another user, which it must refuse.
for tool in python3 node openssl; do
  command -v "$tool" >/dev/null || { echo "api_examples: $tool is missing (scripts/setup --package)" >&2; exit 1; }
done
hash_with() {  # hash_with LANGUAGE CODE SECRET TENANT USER
  local lang=$1 code=$2
  shift 2
  case "$lang" in
    python) python3 -c "$code"$'\n''import sys; print(usuario_hash(*sys.argv[1:]))' "$@" ;;
    js) node -e "$code"$'\n''console.log(usuarioHash(...process.argv.slice(1)))' "$@" ;;
    sh) bash -c "$code"$'\n''usuario_hash "$@"' hash "$@" ;;
  esac
}
pedido_verificado() {  # pedido_verificado USER HASH -> the reply's body
  curl -s "$base/api/nps/pedido" -d '{"produto_nome":"loja_verificada","inquilino_codigo":"t-hash",
    "inquilino_nome":"Inquilino","usuario_codigo":"'"$1"'","usuario_nome":"Usuario","usuario_hash":"'"$2"'"}'
}
for file in "$doc" "$root/README.md"; do
  langs="" block="" code="" n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if [ -z "$block" ]; then
      [[ $line =~ ^\`\`\`(python|js|sh)\ usuario_hash$ ]] && block=${BASH_REMATCH[1]} code="" start=$n
      continue
    fi
    if [ "$line" != '```' ]; then
      code+="$line"$'\n'
      continue
    fi
    at="${file#"$root/"}:$start"
    user="u-$block-$n"
    if ! hash=$(hash_with "$block" "$code" "$secret" t-hash "$user" 2>"$tmp/stderr"); then
      fail "$at" "the $block example failed: $(cat "$tmp/stderr")"
    elif [[ ! $hash =~ ^[0-9a-f]{64}$ ]]; then
      fail "$at" "the $block example printed '$hash', not 64 lower-case hex digits"
    else
      got=$(pedido_verificado "$user" "$hash")
      [[ $got == '{"pode_abrir":true,"id":"'* ]] || fail "$at" "the server refused the $block example's hash: $got"
      got=$(pedido_verificado "$user-outro" "$hash")
      [ "$got" = '{"error":"usuario_hash invalido"}' ] ||
        fail "$at" "another user's hash from the $block example was not refused: $got"
    fi
    langs+="$block "
    block=""
  done <"$file"
  [ "$langs" = "python js sh " ] ||
    fail 0 "${file#"$root/"}: want the usuario_hash examples python, js and sh in that order, found: $langs"
done
echo "ran the usuario_hash examples of docs/api.md and README.md"

# Every error text that the endpoints can send is documented, in the form a client sees it.
# Every fixed text that the endpoints can send (internal/nps/replies.h) is documented, in the
# form a client sees it.
texts_in() { grep -ohE "$1" "${@:2}" | sed -E 's/.*"([^"]+)".*/\1/' | sort -u; }
check_documented() {
  local what=$1 form=$2 pattern=$3 texts t
  shift 3
  texts=$(texts_in "$pattern" "$@")
  if [ -z "$texts" ]; then
    fail 0 "found no $what in $*: the pattern in tests/docs/api_examples.sh needs updating"
    return
  fi
  while IFS= read -r t; do
    grep -qF -- "${form//TEXT/$t}" "$doc" || fail 0 "$what '$t' is not documented as ${form//TEXT/$t}"
  done <<<"$texts"
}
nps="$root/internal/nps"
check_documented "validation message" '{"error":"TEXT"}' 'kInvalid[A-Za-z]+ = "[^"]+"' "$nps/replies.h"
check_documented "JSON error code" '{"error":"TEXT"}' 'kError[A-Za-z]+ = "[^"]+"' "$nps/replies.h"
check_documented "plain-text error" '`TEXT`' 'kPlain[A-Za-z]+ = "[^"]+"' "$nps/replies.h"
check_documented "refusal reason" '"motivo":"TEXT"' 'kMotivo[A-Za-z]+ = "[^"]+"' "$nps/replies.h"

# The server stops cleanly (under the sanitizers this also reports what they found).
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
if [ "$status" -ne 0 ]; then
  fail 0 "the server exited with status $status"
  cat "$tmp/server.log" >&2
fi
[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "docs/api.md: every example gave its documented reply"
