# The cost curves of `scripts/bench --curves`, sourced by scripts/bench once its PostgreSQL is up
# and seeded: its helpers (run_wrk, pg_url, psql_run, wait_port, stop_pid, log) and variables
# (server_bin, server_dir, work, results, seconds, cores, root) are used as they are.
#
#   threads   grant, refusal and form at 64 connections with the server on 1, 2, 4, 8 and all
#             processors (taskset; the server runs one loop per processor it may use), wrk on
#             the other processors
#   rows      refusal and grant with the product table grown to each of NPS_BENCH_ROWS rows of
#             history, and the plans of the two history checks as prepared statements
#   idle      resident memory with each of NPS_BENCH_IDLE idle kept-alive connections open, and
#             /healthz from new clients meanwhile
#   topology  the survey cycle and the grant through scripts/topology (HAProxy, three instances,
#             a synchronous standby) against one instance on one database
#
# Each curve writes a markdown section (tables, plots as SVG made with gnuplot under
# docs/curves/) and puts it between its markers in docs/performance.md
# (<!-- curve:NAME:begin --> ... <!-- curve:NAME:end -->).

curve_conns=64
curve_plots=docs/curves

# curve_server CPUS [VAR=VALUE...]: starts the server on the processors CPUS (a taskset list,
# "" for all), with the bench's database; sets server_pid and server.
curve_server() {
  local cpus=$1
  shift
  local port
  port=$(pg_free_port)
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  env -C "$server_dir" ADDR="127.0.0.1:$port" DATABASE_URL="$(pg_url)" "$@" "${pin[@]}" "$server_bin" \
    2>>"$work/server.log" &
  server_pid=$!
  wait_port "$port" "$server_pid" || { log "the server did not start (see $work/server.log)"; exit 1; }
  server="http://127.0.0.1:$port"
}

curve_stop_server() {
  stop_pid "$server_pid"
  server_pid=""
}

# The fields of the last run_wrk row: "rps cpu user p99_ms" (cpu and user in us per request).
curve_last() {
  tail -1 "$results" | awk -F'\t' '$3 == "ok" {
    cpu = $10; user = $10; sub(/ .*/, "", cpu); gsub(/.*\(|\)/, "", user)
    printf "%s %s %s %.2f\n", $4, cpu, user, $6 / 1000 }'
}

# curve_plot OUT TITLE XLABEL YLABEL LOGX DATA COLUMNS...: an SVG line plot of DATA (whitespace
# separated, first column x) with one line per "column:title".
curve_plot() {
  local out=$1 title=$2 xlabel=$3 ylabel=$4 logx=$5 data=$6
  shift 6
  command -v gnuplot >/dev/null || { log "gnuplot is missing (scripts/setup --bench): no $out"; return 0; }
  local plots="" series
  for series in "$@"; do
    plots+="${plots:+, }'$data' using 1:${series%%:*} with linespoints lw 2 title '${series#*:}'"
  done
  gnuplot <<EOF
set terminal svg size 640,400 dynamic font 'sans,11' background rgb 'white'
set output '$out'
set title '$title'
set xlabel '$xlabel'
set ylabel '$ylabel'
set grid
set key top left
set yrange [0:*]
$([ "$logx" = 1 ] && echo 'set logscale x')
plot $plots
EOF
}

# curve_doc NAME FILE: FILE replaces what stands between NAME's markers in docs/performance.md.
curve_doc() {
  local name=$1 file=$2 doc=docs/performance.md
  local begin="<!-- curve:$name:begin -->" end="<!-- curve:$name:end -->"
  if ! grep -qxF "$begin" "$doc" || ! grep -qxF "$end" "$doc"; then
    log "no $name markers in $doc; section left in $file"
    return
  fi
  awk -v b="$begin" -v e="$end" -v f="$file" '
    $0 == b { print; print ""; while ((getline l < f) > 0) print l; print ""; skip = 1; next }
    $0 == e { skip = 0 }
    !skip { print }' "$doc" >"$work/performance.md"
  cp "$work/performance.md" "$doc"
  log "$name curve written into $doc"
}

curve_stamp() {
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; $seconds s a point, $curve_conns connections, $cores processors."
}

# ---------------------------------------------------------------- threads

curve_threads() {
  local data="$work/curve-threads.dat" md="$work/curve-threads.md" n counts=() seen=" "
  for n in 1 2 4 8 "$cores"; do
    [ "$n" -le "$cores" ] && [[ $seen != *" $n "* ]] && counts+=("$n") && seen+="$n "
  done
  echo "# threads grant_rps grant_cpu grant_user refuse_rps refuse_cpu refuse_user form_rps form_cpu form_user" >"$data"
  local stamp
  stamp=$(curve_stamp)
  for n in "${counts[@]}"; do
    local wrk_threads_here=$wrk_threads
    wrk_pin=""
    if [ "$n" -lt "$cores" ]; then
      wrk_pin="$n-$((cores - 1))"
      wrk_threads_here=$((cores - n))
      [ "$wrk_threads_here" -gt 8 ] && wrk_threads_here=8
      [ "$wrk_threads_here" -lt 2 ] && wrk_threads_here=2
    fi
    curve_server "0-$((n - 1))"
    log "threads: server on processors 0-$((n - 1)) ($(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status") threads), wrk -t$wrk_threads_here on ${wrk_pin:-all}"
    local row="$n" s
    for s in pedido_grant pedido_refuse form; do
      run_wrk "$s-t$n" "$curve_conns" "$wrk_threads_here" "$s.lua" "$server" "$server_pid"
      read -r rps cpu user _ <<<"$(curve_last || echo "0 0 0 0")"
      row+=" ${rps:-0} ${cpu:-0} ${user:-0}"
    done
    echo "$row" >>"$data"
    curve_stop_server
  done
  wrk_pin=""
  mkdir -p "$curve_plots"
  curve_plot "$curve_plots/threads-rate.svg" "Requests per second by server threads ($curve_conns connections)" \
    "server threads (processors)" "requests/s" 0 "$data" 2:grant 5:refusal 8:form
  curve_plot "$curve_plots/threads-cpu.svg" "Server CPU per request by server threads" \
    "server threads (processors)" "CPU us per request" 0 "$data" 3:grant 6:refusal 9:form
  {
    echo "$stamp"
    echo
    echo "| server threads | grant req/s | grant CPU us/req (user) | refusal req/s | refusal CPU us/req (user) | form req/s | form CPU us/req (user) |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    awk '!/^#/ { printf "| %s | %s | %s (%s) | %s | %s (%s) | %s | %s (%s) |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 }' "$data"
    echo
    echo "![requests per second by threads](curves/threads-rate.svg)"
    echo "![CPU per request by threads](curves/threads-cpu.svg)"
  } >"$md"
  curve_doc threads "$md"
}

# ---------------------------------------------------------------- rows

# Grows nps_bench to ROWS rows of history: 1 000 tenants, three rows a user, half of them
# answered, dates spread over the last 400 days.
curve_fill_rows() {
  local want=$1 have
  have=$(psql_run -c "SELECT count(*) FROM nps_bench")
  [ "$have" -ge "$want" ] && return 0
  log "rows: adding $((want - have)) rows to nps_bench"
  psql_run -c "INSERT INTO nps_bench (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome,
      usuario_email, usuario_telefone, status, pedido_criado_em, respondido_em, atualizado_em, nota,
      origem, user_agent, ip_hash)
    SELECT 'hist' || (g % 1000), 'Inquilino Historico', 'h' || (g / 3), 'Usuario Historico',
      'historico@example.com', '', CASE WHEN g % 2 = 0 THEN 'respondido' ELSE 'pedido' END,
      now() - (g % 400) * interval '1 day',
      CASE WHEN g % 2 = 0 THEN now() - (g % 400) * interval '1 day' + interval '1 hour' END,
      now() - (g % 400) * interval '1 day', CASE WHEN g % 2 = 0 THEN 1 + g % 10 END,
      'widget_iframe', '', '12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0'
    FROM generate_series($have + 1, $want) AS g"
  psql_run -c "VACUUM ANALYZE nps_bench"
}

# The two history checks as the service sends them (prepared, so after five runs the generic
# plan), explained for a refused user of the seed.
curve_plans() {
  local checks
  checks=$(grep '^SELECT 1 FROM nps_bench' "$pgbench_dir/refuse.sql" | sed "s/'open'/\$1/; s/'u:u'/\$2/")
  local i=0 sql="SET plan_cache_mode = force_generic_plan;"
  while IFS= read -r check; do
    i=$((i + 1))
    sql+="PREPARE c$i(text, text) AS ${check%;};"
    sql+="EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) EXECUTE c$i('open', 'u1');"
  done <<<"$checks"
  psql_run -c "$sql" 2>&1
}

curve_rows() {
  local data="$work/curve-rows.dat" md="$work/curve-rows.md" rows plans="$work/curve-rows-plans.txt"
  echo "# rows refuse_rps refuse_cpu refuse_user refuse_p99 grant_rps grant_cpu grant_user grant_p99" >"$data"
  : >"$plans"
  local stamp
  stamp=$(curve_stamp)
  for rows in ${NPS_BENCH_ROWS:-10000 1000000}; do
    curve_fill_rows "$rows"
    local size
    size=$(psql_run -c "SELECT pg_size_pretty(pg_total_relation_size('nps_bench'))")
    {
      echo "$rows rows ($size with its indexes):"
      echo
      echo '```'
      curve_plans
      echo '```'
      echo
    } >>"$plans"
    curve_server ""
    local row="$rows" s
    for s in pedido_refuse pedido_grant; do
      run_wrk "$s-r$rows" "$curve_conns" "$wrk_threads" "$s.lua" "$server" "$server_pid"
      read -r rps cpu user p99 <<<"$(curve_last || echo "0 0 0 0")"
      row+=" ${rps:-0} ${cpu:-0} ${user:-0} ${p99:-0}"
    done
    echo "$row" >>"$data"
    curve_stop_server
  done
  mkdir -p "$curve_plots"
  curve_plot "$curve_plots/rows-rate.svg" "Open requests per second by rows in the product table" \
    "rows in the product table" "requests/s" 1 "$data" 2:refusal 6:grant
  {
    echo "$stamp"
    echo
    echo "| rows | refusal req/s | refusal CPU us/req (user) | refusal p99 ms | grant req/s | grant CPU us/req (user) | grant p99 ms |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    awk '!/^#/ { printf "| %s | %s | %s (%s) | %s | %s | %s (%s) | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }' "$data"
    echo
    echo "![open requests per second by rows](curves/rows-rate.svg)"
    echo
    echo "The history checks as prepared statements (generic plan), for a user with an open request:"
    echo
    cat "$plans"
  } >"$md"
  curve_doc rows "$md"
}

# ---------------------------------------------------------------- idle connections

curve_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

curve_idle() {
  local data="$work/curve-idle.dat" md="$work/curve-idle.md" n
  local clients="$build/nps-idle-clients"
  cmake --build "$build" --target nps-idle-clients >/dev/null
  echo "# connections rss_before_kib rss_with_kib kib_per_conn healthz_rps closed_by_server" >"$data"
  local stamp
  stamp=$(curve_stamp)
  # Every connection is a descriptor on both sides.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  ulimit -n 400000 2>/dev/null || true
  # The server closes idle connections past its descriptor limit less a reserve (a quarter, at
  # most 1024), and wrk needs room for its own: counts beyond that cannot be held here.
  local fd_limit room
  fd_limit=$(ulimit -n)
  room=$((fd_limit - (fd_limit / 4 < 1024 ? fd_limit / 4 : 1024) - curve_conns - 100))
  for n in ${NPS_BENCH_IDLE:-10000 50000 100000}; do
    if [ "$n" -gt "$room" ]; then
      log "idle: $n connections need a descriptor limit above $n (ulimit -n is $fd_limit here)"
      echo "$n - - - - not-measured:ulimit-n=$fd_limit" >>"$data"
      continue
    fi
    curve_server ""
    local before
    before=$(curve_rss_kib "$server_pid")
    local fifo="$work/idle-in" out="$work/idle-$n.out"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$clients" "${server##*:}" "$n" <"$fifo" >"$out" 2>&1 &
    local clients_pid=$!
    exec 7>"$fifo"
    local waited=0
    until grep -q '^open ' "$out" 2>/dev/null; do
      kill -0 "$clients_pid" 2>/dev/null || break
      sleep 0.2
      waited=$((waited + 1))
      [ "$waited" -lt 1500 ] || break
    done
    if ! grep -q '^open ' "$out"; then
      log "idle: $n connections could not be opened: $(cat "$out")"
      exec 7>&-
      wait "$clients_pid" 2>/dev/null || true
      curve_stop_server
      echo "$n $before 0 0 0 failed" >>"$data"
      continue
    fi
    sleep 1
    local with
    with=$(curve_rss_kib "$server_pid")
    run_wrk "healthz-idle$n" "$curve_conns" "$wrk_threads" healthz.lua "$server/healthz" "$server_pid"
    read -r rps _ <<<"$(curve_last || echo 0)"
    echo >&7
    exec 7>&-
    wait "$clients_pid" 2>/dev/null || true
    local closed
    closed=$(sed -n 's/^closed_by_server //p' "$out")
    echo "$n $before $with $(awk -v a="$before" -v b="$with" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / n}') ${rps:-0} ${closed:-?}" >>"$data"
    log "idle: $n connections: rss $before -> $with KiB, /healthz meanwhile ${rps:-0} req/s, closed by the server ${closed:-?}"
    curve_stop_server
  done
  mkdir -p "$curve_plots"
  awk '!/^#/ && $3 != "-" {print $1, $3 / 1024}' "$data" >"$work/curve-idle-mib.dat"
  curve_plot "$curve_plots/idle-rss.svg" "Resident memory with idle kept-alive connections" \
    "idle connections" "resident MiB" 0 "$work/curve-idle-mib.dat" 2:"server RSS"
  {
    echo "$stamp"
    echo
    echo "| idle connections | RSS before KiB | RSS with them KiB | KiB per connection | /healthz req/s from $curve_conns new connections meanwhile | idle ones closed by the server |"
    echo "|---:|---:|---:|---:|---:|---:|"
    awk '!/^#/ { printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$data"
    echo
    echo "![resident memory by idle connections](curves/idle-rss.svg)"
  } >"$md"
  curve_doc idle "$md"
}

# ---------------------------------------------------------------- topology

curve_topology() {
  local md="$work/curve-topology.md" data="$work/curve-topology.dat"
  local topo="$work/topology"
  echo "# setup scenario rps cpu user p99" >"$data"
  local stamp
  stamp=$(curve_stamp)
  # One instance on one database: the bench's own cluster.
  curve_server ""
  local s
  for s in cycle pedido_grant; do
    local threads=$wrk_threads
    [ "$s" = cycle ] && threads=$curve_conns
    run_wrk "$s-single" "$curve_conns" "$threads" "$s.lua" "$server" "$server_pid"
    echo "single $s $(curve_last || echo "0 0 0 0")" >>"$data"
  done
  curve_stop_server
  # The topology: its load tool is not needed here.
  NPS_TOPOLOGY_DIR="$topo" NPS_TOPOLOGY_LOAD=/bin/true ./scripts/topology up >"$work/topology-up.log" 2>&1 ||
    { log "topology did not come up (see $work/topology-up.log)"; NPS_TOPOLOGY_DIR="$topo" ./scripts/topology down >/dev/null 2>&1 || true; return; }
  local http_port pids=()
  http_port=$(sed -n 's/^http_port=//p' "$topo/env")
  local i
  for i in 1 2 3; do pids+=("$(cat "$topo/nps/$i/pid")"); done
  for s in cycle pedido_grant; do
    local threads=$wrk_threads
    [ "$s" = cycle ] && threads=$curve_conns
    run_wrk "$s-topology" "$curve_conns" "$threads" "$s.lua" "http://127.0.0.1:$http_port" "${pids[@]}"
    echo "topology $s $(curve_last || echo "0 0 0 0")" >>"$data"
  done
  NPS_TOPOLOGY_DIR="$topo" ./scripts/topology down >>"$work/topology-up.log" 2>&1 || true
  {
    echo "$stamp"
    echo
    echo "| scenario | one instance, one database: req/s | p99 ms | server CPU us/req (user) | HAProxy, 3 instances, synchronous standby: req/s | p99 ms | CPU us/req of the 3 instances (user) |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    awk '!/^#/ { k = $2; seen[k] = 1; r[$1, k] = $3; c[$1, k] = $4 " (" $5 ")"; p[$1, k] = $6 }
      END { for (k in seen) printf "| %s | %s | %s | %s | %s | %s | %s |\n", (k == "cycle" ? "cycle (HTTP requests: ask, form, save, finish)" : "grant"), r["single", k], p["single", k], c["single", k], r["topology", k], p["topology", k], c["topology", k] }' "$data" | sort
  } >"$md"
  curve_doc topology "$md"
}

curves_main() {
  local curve
  for curve in ${NPS_BENCH_CURVES:-threads rows idle topology}; do
    case "$curve" in
      threads | rows | idle | topology) "curve_$curve" ;;
      *) log "unknown curve $curve (threads, rows, idle, topology)"; exit 2 ;;
    esac
  done
}
