#include "internal/painel/summary_refresher.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/painel/indexes.h"
#include "internal/painel/queries.h"
#include "internal/painel/summary_schema.h"
#include "internal/reports/date.h"
#include "internal/reports/product_tables.h"
#include "platform/json/writer.h"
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
// After a fill, a pause as long as the fill took (within these bounds): the refresher reads a
// product table at most about half the time, even while many months are filled.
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

// The write of one month's sums, one transaction over the summary tables only (the product
// table was read before, a day a statement). $1 the table, $2 the month's first day, $3 the
// version read when the month was leased. Two writes of one month wait for each other (the
// advisory lock); the month's row of painel.meses is locked only at the end, so the write
// waits at most for one statement of nps-admin marking the month. A write that cannot get its
// locks soon gives up and the month is tried again later.
constexpr std::string_view kFillLimitsSql =
    "SELECT set_config('lock_timeout', '2s', true), set_config('statement_timeout', '60s', true)";
constexpr std::string_view kFillLockSql =
    "SELECT pg_advisory_xact_lock(hashtext($1::text || ' ' || $2::text))";
constexpr std::string_view kFillClearTenantsSql = R"sql(
DELETE FROM painel.inquilinos_mes
WHERE tabela = $1::text AND fuso = current_setting('TimeZone') AND mes = $2::date)sql";
constexpr std::string_view kFillClearDaysSql = R"sql(
DELETE FROM painel.dias
WHERE tabela = $1::text AND fuso = current_setting('TimeZone')
  AND dia >= $2::date AND dia < ($2::date + interval '1 month')::date)sql";
// The month's sums, read by the refresher one day at a time with the live reads' own
// statements (queries.h), as JSON: $3 for the tenants, $2 for the days.
constexpr std::string_view kFillTenantsSql = R"sql(
INSERT INTO painel.inquilinos_mes (tabela, fuso, mes, inquilino_codigo, inquilino_nome,
  nota_1, nota_2, nota_3, nota_4, nota_5, nota_6, nota_7, nota_8, nota_9, nota_10,
  sem_nota, pedidos, ultimo_pedido)
SELECT $1::text, current_setting('TimeZone'), $2::date, r.c, r.n,
       r.n1, r.n2, r.n3, r.n4, r.n5, r.n6, r.n7, r.n8, r.n9, r.n10, r.x, r.p,
       'epoch'::timestamptz + r.u * interval '1 microsecond'
FROM json_to_recordset($3::json) AS r(c text, n text, n1 bigint, n2 bigint, n3 bigint,
  n4 bigint, n5 bigint, n6 bigint, n7 bigint, n8 bigint, n9 bigint, n10 bigint, x bigint,
  p bigint, u bigint))sql";
constexpr std::string_view kFillDaysSql = R"sql(
INSERT INTO painel.dias (tabela, fuso, dia, promotores, neutros, detratores)
SELECT $1::text, current_setting('TimeZone'), r.d::date, r.p, r.n, r.t
FROM json_to_recordset($2::json) AS r(d text, p bigint, n bigint, t bigint))sql";
// Ready only when no change marked the month since it was leased.
constexpr std::string_view kFillDoneSql = R"sql(
UPDATE painel.meses
SET reservado_ate = NULL, pronto = (versao = $3::bigint),
    conferido_em = CASE WHEN versao = $3::bigint THEN now() ELSE conferido_em END,
    tabela_oid = to_regclass($1::text)::oid
WHERE tabela = $1::text AND fuso = current_setting('TimeZone') AND mes = $2::date)sql";

constexpr std::string_view kFillFailedSql = R"sql(
UPDATE painel.meses SET reservado_ate = now() + interval '30 seconds'
WHERE tabela = $1::text AND fuso = current_setting('TimeZone') AND mes = $2::date)sql";

// The longest a lease and its fill may take before the refresher gives up on them.
constexpr auto kJobDeadline = std::chrono::seconds(120);

void Complain(std::string_view what) {
  platform::log::Print("painel: summaries: " + std::string(what));
}

Awaitable<void> Pause(const Context::Ptr& ctx, std::chrono::milliseconds how_long) {
  auto executor = co_await asio::this_coro::executor;
  auto tick = Context::WithTimeout(ctx, how_long, executor);
  co_await platform::sync::WaitDone(tick);
  tick->Cancel();
}

// One month of a product table added up as the summary tables keep it.
struct MonthSums {
  struct Tenant {
    std::array<int64_t, 10> notas{};
    int64_t sem_nota = 0, pedidos = 0;
    int64_t ultimo = std::numeric_limits<int64_t>::min();
  };
  std::map<std::pair<std::string, std::string>, Tenant> tenants;  // by code and name
  std::map<std::string, reports::Counts> days;                    // by day, with an answer

  void Add(const std::string& dia, GrupoRespostas g) {
    Tenant& t = tenants[{std::move(g.codigo), std::move(g.nome)}];
    t.ultimo = std::max(t.ultimo, g.ultimo_pedido);
    if (!g.nota || *g.nota < 1 || *g.nota > 10) {
      t.sem_nota += g.respostas;
      return;
    }
    t.notas[*g.nota - 1] += g.respostas;
    reports::Counts& c = days[dia];
    (*g.nota >= 9 ? c.promotores : *g.nota >= 7 ? c.neutros : c.detratores) += g.respostas;
  }
  void Add(GrupoPedidos g) {
    Tenant& t = tenants[{std::move(g.codigo), std::move(g.nome)}];
    t.ultimo = std::max(t.ultimo, g.ultimo_pedido);
    t.pedidos += g.pedidos;
  }
  std::string TenantsJson() const {
    std::string out = "[";
    for (const auto& [key, t] : tenants) {
      if (out.size() > 1) out += ',';
      out += "{\"c\":";
      platform::json::AppendJson(out, key.first);
      out += ",\"n\":";
      platform::json::AppendJson(out, key.second);
      for (size_t i = 0; i < t.notas.size(); ++i) {
        out += ",\"n" + std::to_string(i + 1) + "\":" + std::to_string(t.notas[i]);
      }
      out += ",\"x\":" + std::to_string(t.sem_nota) + ",\"p\":" + std::to_string(t.pedidos) +
             ",\"u\":" + std::to_string(t.ultimo) + "}";
    }
    return out + "]";
  }
  std::string DaysJson() const {
    std::string out = "[";
    for (const auto& [dia, c] : days) {
      if (out.size() > 1) out += ',';
      out += "{\"d\":\"" + dia + "\",\"p\":" + std::to_string(c.promotores) +
             ",\"n\":" + std::to_string(c.neutros) + ",\"t\":" + std::to_string(c.detratores) + "}";
    }
    return out + "]";
  }
};

// The month that starts on `mes`, read one day at a time: each statement alone (no transaction)
// and short, so the survey's table script never waits long behind the refresher.
Awaitable<Result<MonthSums>> ReadMonth(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                       const db::ProductTable& table, const std::string& mes) {
  auto first = reports::ParseDate(mes);
  if (!first) co_return std::unexpected(first.error());
  MonthSums sums;
  const std::chrono::sys_days next(*first + std::chrono::months(1));
  for (std::chrono::sys_days day(*first); day < next; day += std::chrono::days(1)) {
    const std::string dia = reports::FormatDate(std::chrono::year_month_day(day));
    auto answers = co_await LoadGruposRespostas(ctx, conn, table, dia, dia);
    if (!answers) co_return std::unexpected(answers.error());
    for (GrupoRespostas& g : *answers) sums.Add(dia, std::move(g));
    auto requests = co_await LoadGruposPedidos(ctx, conn, table, dia, dia);
    if (!requests) co_return std::unexpected(requests.error());
    for (GrupoPedidos& g : *requests) sums.Add(std::move(g));
  }
  co_return sums;
}

// Every product table's indexes and months; failures are logged per table.
// `indexed`: the tables whose indexes this process has made sure of (once each, so that a table
// where they cannot be built logs that once, not every minute).
Awaitable<void> ListAllMonths(const Context::Ptr& ctx, platform::pg::Pool& pool,
                              std::set<std::string>& indexed) {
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
    if (indexed.insert(table.name()).second) {
      if (auto made = co_await EnsurePainelIndexes(ctx, pool, table); !made) {
        platform::log::Print("painel: index " + table.name() + ": " + made.error().message());
      }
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
  auto sums = co_await ReadMonth(ctx, **conn, *table, *mes);
  if (!sums) co_return std::unexpected(sums.error().Wrap(*name + " " + *mes));
  const std::string tenants = sums->TenantsJson(), days = sums->DaysJson();
  const std::array<Param, 2> month{*name, *mes};
  const std::array<Param, 3> tenant_params{*name, *mes, tenants};
  const std::array<Param, 2> day_params{*name, days};
  const std::array<Param, 3> done{*name, *mes, *versao};
  const std::array<platform::pg::Connection::Pipelined, 9> statements{{
      {"BEGIN", {}},
      {kFillLimitsSql, {}},
      {kFillLockSql, month},
      {kFillClearTenantsSql, month},
      {kFillClearDaysSql, month},
      {kFillTenantsSql, tenant_params},
      {kFillDaysSql, day_params},
      {kFillDoneSql, done},
      {"COMMIT", {}},
  }};
  auto filled = co_await (*conn)->Pipeline(ctx, statements);
  if (!filled) {
    // The transaction is aborted (or never began): end it before the connection goes back,
    // and let the month be tried again soon rather than when its lease ends.
    if ((*conn)->Reusable()) {
      co_await (*conn)->Exec(ctx, "ROLLBACK");
      co_await (*conn)->ExecParams(ctx, kFillFailedSql, month);
    }
    co_return std::unexpected(filled.error().Wrap(*name + " " + *mes));
  }
  co_return Refreshed{.again = *pronto, .ready = *prontos};
}

Awaitable<void> RunSummaryRefresher(Context::Ptr ctx, std::shared_ptr<platform::pg::Pool> pool,
                                    RefresherOptions options) {
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  std::set<std::string> indexed;
  while (!ctx->Done()) {
    if (!listed_at || std::chrono::steady_clock::now() - *listed_at >= kListEvery) {
      co_await ListAllMonths(ctx, *pool, indexed);
      listed_at = std::chrono::steady_clock::now();
    }
    const auto began = std::chrono::steady_clock::now();
    auto job = Context::WithTimeout(ctx, kJobDeadline, co_await asio::this_coro::executor);
    auto refreshed = co_await RefreshDueMonth(job, *pool, options);
    job->Cancel();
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
