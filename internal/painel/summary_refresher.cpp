#include "internal/painel/summary_refresher.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "internal/painel/indexes.h"
#include "internal/painel/summary_schema.h"
#include "internal/reports/product_tables.h"
#include "platform/log/log.h"
#include "platform/sync/wait_done.h"

namespace painel {
namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::Param;

constexpr auto kListEvery = std::chrono::seconds(60);
constexpr auto kIdlePause = std::chrono::seconds(1);
// After a fill, a pause as long as the fill took (within these bounds): the refresher holds a
// product table's lock at most about half the time, so the survey's statements on that table
// (whose table script waits for the lock) keep their turn even while many months are filled.
constexpr auto kMinFillPause = std::chrono::milliseconds(10);
constexpr auto kMaxFillPause = std::chrono::milliseconds(1000);
// After reading a ready month again: half its share of the period (the period over twice the
// ready months, so that a round takes half the period), at most this, so that a month marked
// stale meanwhile is filled again soon.
constexpr auto kMaxSpreadPause = std::chrono::milliseconds(5000);

// $1 the table. Months from that of the first valid request to the last one that ended more
// than a minute ago (a finish or a request whose transaction began before the month's end has
// committed by then: the survey's statements end within their request's 15 s). A month listed
// for a table of the same name that has since been dropped and made again is not ready.
constexpr std::string_view kListMonthsSql = R"sql(
INSERT INTO painel.meses AS m (tabela, fuso, mes, inicio, fim, tabela_oid)
SELECT $1::text, current_setting('TimeZone'), s.inicio::date, s.inicio, s.inicio + interval '1 month',
       to_regclass($1::text)::oid
FROM generate_series(
       (SELECT date_trunc('month', min(t.pedido_criado_em)) FROM {table} t WHERE t.valida),
       date_trunc('month', now() - interval '1 minute') - interval '1 month',
       interval '1 month') AS s(inicio)
ON CONFLICT (tabela, fuso, mes) DO UPDATE
  SET tabela_oid = excluded.tabela_oid, pronto = false, versao = m.versao + 1
  WHERE m.tabela_oid IS DISTINCT FROM excluded.tabela_oid)sql";

// $1 the product tables there are (an array of names). The months of tables that are gone.
constexpr std::string_view kForgetSql = R"sql(
WITH gone AS (
  DELETE FROM painel.meses m
  WHERE m.fuso = current_setting('TimeZone') AND NOT (m.tabela = ANY($1::text[]))
  RETURNING m.tabela, m.fuso, m.mes),
tenants AS (
  DELETE FROM painel.inquilinos_mes s USING gone g
  WHERE s.tabela = g.tabela AND s.fuso = g.fuso AND s.mes = g.mes)
DELETE FROM painel.dias d USING gone g
WHERE d.tabela = g.tabela AND d.fuso = g.fuso AND date_trunc('month', d.dia)::date = g.mes)sql";

// $1 seconds between two readings of a ready month. Leases the month due first in this
// session's time zone for five minutes (a fill takes well under a second; an instance that
// dies holding it lets another take the month after that).
constexpr std::string_view kClaimSql = R"sql(
UPDATE painel.meses m SET reservado_ate = now() + interval '5 minutes'
FROM (SELECT c.tabela, c.fuso, c.mes FROM painel.meses c
      WHERE c.fuso = current_setting('TimeZone')
        AND (c.reservado_ate IS NULL OR c.reservado_ate < now())
        AND (NOT c.pronto OR c.conferido_em IS NULL
             OR c.conferido_em < now() - $1::bigint * interval '1 second')
      ORDER BY c.pronto, c.conferido_em NULLS FIRST, c.mes DESC
      LIMIT 1 FOR UPDATE SKIP LOCKED) c
WHERE m.tabela = c.tabela AND m.fuso = c.fuso AND m.mes = c.mes
RETURNING m.tabela, m.mes::text, m.versao::text, m.pronto,
  (SELECT count(*) FROM painel.meses r WHERE r.fuso = m.fuso AND r.pronto))sql";

// The fill of one month, one transaction. $1 the table, $2 the month's first day, $3 the
// version read when the month was leased. Two fills of one month wait for each other (the
// advisory lock); the month's row of painel.meses is locked only at the end, so that a
// statement of nps-admin that changed product rows and marks the month never waits for a fill
// that waits for it.
constexpr std::string_view kFillLockSql =
    "SELECT pg_advisory_xact_lock(hashtext($1::text || ' ' || $2::text))";
constexpr std::string_view kFillClearTenantsSql = R"sql(
DELETE FROM painel.inquilinos_mes
WHERE tabela = $1::text AND fuso = current_setting('TimeZone') AND mes = $2::date)sql";
constexpr std::string_view kFillClearDaysSql = R"sql(
DELETE FROM painel.dias
WHERE tabela = $1::text AND fuso = current_setting('TimeZone')
  AND dia >= $2::date AND dia < ($2::date + interval '1 month')::date)sql";
// The same definitions as the live reads (queries.cpp): valid finished answers by their
// respondido_em, valid requests by their pedido_criado_em, days and months in the session's
// time zone.
constexpr std::string_view kFillSql = R"sql(
WITH r AS MATERIALIZED (
  SELECT t.inquilino_codigo, t.inquilino_nome, t.nota, t.respondido_em::date AS dia,
         t.pedido_criado_em
  FROM {table} t
  WHERE t.status = 'respondido' AND t.valida
    AND t.respondido_em >= $2::date::timestamptz
    AND t.respondido_em < ($2::date + interval '1 month')::date::timestamptz),
p AS (
  SELECT t.inquilino_codigo, t.inquilino_nome, count(*) AS pedidos,
         max(t.pedido_criado_em) AS ultimo
  FROM {table} t
  WHERE t.valida AND t.pedido_criado_em >= $2::date::timestamptz
    AND t.pedido_criado_em < ($2::date + interval '1 month')::date::timestamptz
  GROUP BY 1, 2),
a AS (
  SELECT r.inquilino_codigo, r.inquilino_nome,
         count(*) FILTER (WHERE r.nota = 1) AS n1, count(*) FILTER (WHERE r.nota = 2) AS n2,
         count(*) FILTER (WHERE r.nota = 3) AS n3, count(*) FILTER (WHERE r.nota = 4) AS n4,
         count(*) FILTER (WHERE r.nota = 5) AS n5, count(*) FILTER (WHERE r.nota = 6) AS n6,
         count(*) FILTER (WHERE r.nota = 7) AS n7, count(*) FILTER (WHERE r.nota = 8) AS n8,
         count(*) FILTER (WHERE r.nota = 9) AS n9, count(*) FILTER (WHERE r.nota = 10) AS n10,
         count(*) FILTER (WHERE r.nota IS NULL) AS sem, max(r.pedido_criado_em) AS ultimo
  FROM r GROUP BY 1, 2),
d AS (
  INSERT INTO painel.dias (tabela, fuso, dia, promotores, neutros, detratores)
  SELECT $1::text, current_setting('TimeZone'), r.dia, count(*) FILTER (WHERE r.nota >= 9),
         count(*) FILTER (WHERE r.nota BETWEEN 7 AND 8), count(*) FILTER (WHERE r.nota <= 6)
  FROM r WHERE r.nota IS NOT NULL GROUP BY r.dia)
INSERT INTO painel.inquilinos_mes (tabela, fuso, mes, inquilino_codigo, inquilino_nome,
  nota_1, nota_2, nota_3, nota_4, nota_5, nota_6, nota_7, nota_8, nota_9, nota_10,
  sem_nota, pedidos, ultimo_pedido)
SELECT $1::text, current_setting('TimeZone'), $2::date,
       coalesce(a.inquilino_codigo, p.inquilino_codigo), coalesce(a.inquilino_nome, p.inquilino_nome),
       coalesce(a.n1, 0), coalesce(a.n2, 0), coalesce(a.n3, 0), coalesce(a.n4, 0),
       coalesce(a.n5, 0), coalesce(a.n6, 0), coalesce(a.n7, 0), coalesce(a.n8, 0),
       coalesce(a.n9, 0), coalesce(a.n10, 0), coalesce(a.sem, 0), coalesce(p.pedidos, 0),
       greatest(a.ultimo, p.ultimo)
FROM a FULL JOIN p
  ON a.inquilino_codigo = p.inquilino_codigo AND a.inquilino_nome = p.inquilino_nome)sql";
// Ready only when no change marked the month since it was leased.
constexpr std::string_view kFillDoneSql = R"sql(
UPDATE painel.meses
SET reservado_ate = NULL, pronto = (versao = $3::bigint),
    conferido_em = CASE WHEN versao = $3::bigint THEN now() ELSE conferido_em END,
    tabela_oid = to_regclass($1::text)::oid
WHERE tabela = $1::text AND fuso = current_setting('TimeZone') AND mes = $2::date)sql";

void Complain(std::string_view what) {
  platform::log::Print("painel: summaries: " + std::string(what));
}

Awaitable<void> Pause(const Context::Ptr& ctx, std::chrono::milliseconds how_long) {
  auto executor = co_await asio::this_coro::executor;
  auto tick = Context::WithTimeout(ctx, how_long, executor);
  co_await platform::sync::WaitDone(tick);
  tick->Cancel();
}

// Every product table's indexes and months; failures are logged per table.
Awaitable<void> ListAllMonths(const Context::Ptr& ctx, platform::pg::Pool& pool) {
  auto conn = co_await pool.Acquire(ctx);
  if (!conn) {
    Complain(conn.error().message());
    co_return;
  }
  auto listed = co_await reports::ListProductTables(ctx, **conn);
  conn->Reset();
  if (!listed) {
    Complain(listed.error().message());
    co_return;
  }
  // Table names hold only a-z, 0-9 and '_': an array literal needs no quoting for them.
  std::string names = "{";
  for (const db::ProductTable& table : listed->tables) {
    names += (names.size() > 1 ? "," : "") + table.name();
  }
  names += "}";
  const std::array<Param, 1> params{names};
  if (auto forgot = co_await pool.ExecParams(ctx, kForgetSql, params); !forgot) {
    Complain(forgot.error().message());
  }
  for (const db::ProductTable& table : listed->tables) {
    if (ctx->Done()) co_return;
    if (auto made = co_await EnsurePainelIndexes(ctx, pool, table); !made) {
      platform::log::Print("painel: index " + table.name() + ": " + made.error().message());
    }
    if (auto months = co_await ListSummaryMonths(ctx, pool, table); !months) {
      Complain(table.name() + ": " + months.error().message());
    }
  }
}

}  // namespace

Awaitable<Status> EnsureSummaryTables(const Context::Ptr& ctx, platform::pg::Pool& pool) {
  auto made = co_await pool.Exec(ctx, kSummarySchemaSql);
  if (!made) co_return std::unexpected(made.error().Wrap("summary tables"));
  co_return Status();
}

Awaitable<Status> ListSummaryMonths(const Context::Ptr& ctx, platform::pg::Pool& pool,
                                    const db::ProductTable& table) {
  const std::array<Param, 1> params{table.name()};
  co_return co_await pool.ExecParams(ctx, db::WithTable(kListMonthsSql, table), params);
}

Awaitable<Result<std::optional<Refreshed>>> RefreshDueMonth(const Context::Ptr& ctx,
                                                            platform::pg::Pool& pool,
                                                            const RefresherOptions& options) {
  const std::string seconds = std::to_string(options.reconferir.count());
  const std::array<Param, 1> claim_params{seconds};
  auto claimed = co_await pool.QueryRow(ctx, kClaimSql, claim_params);
  if (!claimed) co_return std::unexpected(claimed.error().Wrap("lease"));
  if (!*claimed) co_return std::nullopt;
  auto name = (*claimed)->Text(0);
  auto mes = (*claimed)->Text(1);
  auto versao = (*claimed)->Text(2);
  auto pronto = (*claimed)->Bool(3);
  auto prontos = (*claimed)->Int(4);
  if (!name || !mes || !versao || !pronto || !prontos) {
    co_return platform::Fail("unexpected lease row");
  }
  auto table = db::ProductTable::FromTableName(*name);
  if (!table) co_return platform::Fail("lease names no product table: " + *name);

  auto conn = co_await pool.Acquire(ctx);
  if (!conn) co_return std::unexpected(conn.error());
  const std::array<Param, 2> month{*name, *mes};
  const std::array<Param, 3> done{*name, *mes, *versao};
  const std::string fill = db::WithTable(kFillSql, *table);
  const std::array<platform::pg::Connection::Pipelined, 7> statements{{
      {"BEGIN", {}},
      {kFillLockSql, month},
      {kFillClearTenantsSql, month},
      {kFillClearDaysSql, month},
      {fill, month},
      {kFillDoneSql, done},
      {"COMMIT", {}},
  }};
  auto filled = co_await (*conn)->Pipeline(ctx, statements);
  if (!filled) {
    // The transaction is aborted (or never began): end it before the connection goes back.
    if ((*conn)->Reusable()) co_await (*conn)->Exec(ctx, "ROLLBACK");
    co_return std::unexpected(filled.error().Wrap(*name + " " + *mes));
  }
  co_return Refreshed{.again = *pronto, .ready = *prontos};
}

Awaitable<void> RunSummaryRefresher(Context::Ptr ctx, std::shared_ptr<platform::pg::Pool> pool,
                                    RefresherOptions options) {
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  while (!ctx->Done()) {
    if (!listed_at || std::chrono::steady_clock::now() - *listed_at >= kListEvery) {
      co_await ListAllMonths(ctx, *pool);
      listed_at = std::chrono::steady_clock::now();
    }
    const auto began = std::chrono::steady_clock::now();
    auto refreshed = co_await RefreshDueMonth(ctx, *pool, options);
    if (!refreshed && !ctx->Done()) Complain(refreshed.error().message());
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kIdlePause);
    if (refreshed && *refreshed) {
      using std::chrono::milliseconds;
      const auto took =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
      pause = std::clamp(took, kMinFillPause, kMaxFillPause);
      // Readings again are spread over the whole period instead of coming all at once.
      if ((*refreshed)->again && (*refreshed)->ready > 0) {
        const auto spread =
            std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(options.reconferir) /
                                       (2 * (*refreshed)->ready),
                                   kMaxSpreadPause);
        pause = std::max(pause, spread);
      }
    }
    co_await Pause(ctx, pause);
  }
}

}  // namespace painel
