#!/usr/bin/env bash
# What webhooks cost the answer path, with the shared machine's drift taken out: two release
# servers on one throwaway PostgreSQL, one without NPS_WEBHOOKS and one with an endpoint for the
# product "bench" on a local receiver (bench/webhook_receiver.mjs), and wrk alternating between
# them on the patch and cycle scenarios of bench/ (64 connections, 3 s a run), ROUNDS rounds with
# the order swapped every round. Prints each run and, per scenario, the median of the pairs'
# ratios (webhooks / none) of req/s and of server CPU per request.
#
# Usage: bench/webhooks_interleaved.sh [ROUNDS]     (default 8)
# Needs the release server of scripts/bench (build/release-bench/nps-server) and wrk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/pg.sh
rounds=${1:-8}
bin=${NPS_BENCH_SERVER:-$root/build/release-bench/nps-server}
[ -x "$bin" ] || { echo "no $bin: run scripts/bench once" >&2; exit 2; }
work=$(mktemp -d /tmp/nps-wh-interleaved.XXXXXX)
pgdir="$work/pg"
mkdir -p "$pgdir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pg_stop "$pgdir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
pg_port=$(pg_free_port)
pg_start "$pgdir" "$pg_port"
url="postgres://postgres@127.0.0.1:$pg_port/postgres?sslmode=disable"
psql=(/usr/lib/postgresql/15/bin/psql -h 127.0.0.1 -p "$pg_port" -U postgres -qAt postgres)

receiver_port=$(pg_free_port)
node bench/webhook_receiver.mjs "$receiver_port" 2>/dev/null &
pids+=($!)
wait_port "$receiver_port"
printf '[{"url": "http://127.0.0.1:%s/hooks", "segredo": "whsec_%s", "eventos": ["resposta.finalizada", "resposta.alterada"], "produtos": ["bench"]}]\n' \
  "$receiver_port" "$(openssl rand -base64 24)" >"$work/webhooks.json"

plain_port=$(pg_free_port)
ADDR="127.0.0.1:$plain_port" DATABASE_URL="$url" "$bin" 2>"$work/plain.log" &
plain_pid=$!
pids+=($plain_pid)
wait_port "$plain_port"
hooks_port=$(pg_free_port)
NPS_WEBHOOKS="$work/webhooks.json" ADDR="127.0.0.1:$hooks_port" DATABASE_URL="$url" "$bin" \
  2>"$work/hooks.log" &
hooks_pid=$!
pids+=($hooks_pid)
wait_port "$hooks_port"

# Each server its own product (so that the finished answers of each can be counted): "bench" has
# the endpoint, "plain" none. The tables through the service, then open requests for the patch
# scenario.
for produto in bench plain; do
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d '{"produto_nome":"'$produto'","inquilino_codigo":"x","inquilino_nome":"X","usuario_codigo":"u","usuario_nome":"U"}' \
    "http://127.0.0.1:$plain_port/api/nps/pedido"
  "${psql[@]}" -c "INSERT INTO nps_$produto (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, usuario_email, usuario_telefone, status, origem, user_agent, ip_hash) SELECT 'seed', 'S', 'u' || g, 'U', '', '', 'pedido', 'widget_iframe', '', '' FROM generate_series(1, 2000) g"
  "${psql[@]}" -c "SELECT id FROM nps_$produto WHERE inquilino_codigo = 'seed'" >"$work/ids-$produto.txt"
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Until the outbox is empty (at most 60 s): a backlog being delivered during the next run would be
# charged to it. The cycle's own deliveries, during its run, are part of what it measures.
drained() {
  for _ in $(seq 1 600); do
    [ "$("${psql[@]}" -c "SELECT count(*) FROM webhooks.eventos WHERE estado = 'pendente'")" = 0 ] &&
      return 0
    sleep 0.1
  done
}
run=0
# one SCENARIO PORT PID PRODUTO: one wrk run; prints "req/s cpu_us_per_req"
one() {
  local scenario=$1 port=$2 pid=$3 produto=$4 threads=8 before after rate
  [ "$scenario" = cycle ] && threads=64
  run=$((run + 1))
  drained
  before=$(ticks "$pid")
  rate=$(NPS_BENCH_DIR="$root/bench" NPS_BENCH_RUN="i$$r$run" NPS_BENCH_IDS="$work/ids-$produto.txt" \
    NPS_BENCH_PRODUTO=$produto \
    wrk -t$threads -c64 -d3s --timeout 20s -s "bench/$scenario.lua" "http://127.0.0.1:$port" 2>/dev/null |
    awk '/^Requests\/sec:/ {print $2}')
  after=$(ticks "$pid")
  awk -v r="$rate" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.0f %.1f\n", r, (t / hz) / (r * 3) * 1e6}'
}
: >"$work/pairs.tsv"
for i in $(seq 1 "$rounds"); do
  for scenario in patch cycle; do
    if [ $((i % 2)) -eq 1 ]; then
      a=$(one "$scenario" "$plain_port" "$plain_pid" plain)
      b=$(one "$scenario" "$hooks_port" "$hooks_pid" bench)
    else
      b=$(one "$scenario" "$hooks_port" "$hooks_pid" bench)
      a=$(one "$scenario" "$plain_port" "$plain_pid" plain)
    fi
    echo "round $i $scenario: none $a | webhooks $b (load $(cut -d' ' -f1 /proc/loadavg))"
    printf '%s\t%s\t%s\n' "$scenario" "$a" "$b" >>"$work/pairs.tsv"
  done
done
pending=$("${psql[@]}" -c "SELECT count(*) FROM webhooks.eventos WHERE estado = 'pendente'")
delivered=$("${psql[@]}" -c "SELECT count(*) FROM webhooks.eventos WHERE estado = 'entregue'")
finished=$("${psql[@]}" -c "SELECT count(*) FROM nps_bench WHERE status = 'respondido'")
events=$("${psql[@]}" -c "SELECT count(*) FROM webhooks.eventos")
echo "answers finished with the endpoint $finished; events $events: delivered $delivered, pending $pending"
for scenario in patch cycle; do
  awk -F'\t' -v s="$scenario" '$1 == s {split($2, a, " "); split($3, b, " ");
      print b[1] / a[1], b[2] / a[2], a[1], b[1], a[2], b[2]}' "$work/pairs.tsv" |
    sort -n | awk -v s="$scenario" '{r[NR] = $1; c[NR] = $2; line[NR] = $0}
      END {m = int((NR + 1) / 2); printf "%s: rate ratio median %.2f (min %.2f, max %.2f)\n", s, r[m], r[1], r[NR]}'
  awk -F'\t' -v s="$scenario" '$1 == s {split($2, a, " "); split($3, b, " "); print b[2] / a[2]}' \
    "$work/pairs.tsv" | sort -n | awk -v s="$scenario" '{c[NR] = $1}
      END {m = int((NR + 1) / 2); printf "%s: CPU per request ratio median %.2f (min %.2f, max %.2f)\n", s, c[m], c[1], c[NR]}'
done
