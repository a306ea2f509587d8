#include "cmd/report/queries.h"

#include <array>

#include "internal/db/product_table.h"
#include "internal/reports/product_tables.h"
#include "internal/reports/score.h"
#include "internal/reports/session.h"
#include "internal/reports/trend.h"

namespace report {

namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::OptionalParam;
using platform::pg::Param;
using platform::pg::QueryOneRow;
using platform::pg::Row;

// Every statement after the first reads the rows of the product table that the report may
// count: valid ones, of the one tenant when $1 is not NULL. A row takes part by when its request
// was created (criado) and when its answer was finished (respondido), each within
// [$2, $3 + 1 day) in the session's time zone. None of these columns is indexed on its own (the
// table layout is fixed), so each statement is one sequential scan; the statements are written
// so that PostgreSQL can run that scan and its aggregates in parallel workers (no CTE read
// twice, no ordered aggregate over the rows).

// $1 first day or NULL, $2 last day or NULL: the period with its defaults filled in by the
// database's clock.
constexpr std::string_view kPeriodSql = R"sql(
SELECT coalesce($1::date, coalesce($2::date, current_date) - 89)::text,
       coalesce($2::date, current_date)::text)sql";

// $1 tenant or NULL, $2 first day, $3 last day. One row: requests created, requests finished,
// then the answers with each score from 1 to 10.
constexpr std::string_view kSummarySql = R"sql(
SELECT count(*) FILTER (WHERE criado),
       count(*) FILTER (WHERE respondido),
       count(*) FILTER (WHERE respondido AND nota = 1),
       count(*) FILTER (WHERE respondido AND nota = 2),
       count(*) FILTER (WHERE respondido AND nota = 3),
       count(*) FILTER (WHERE respondido AND nota = 4),
       count(*) FILTER (WHERE respondido AND nota = 5),
       count(*) FILTER (WHERE respondido AND nota = 6),
       count(*) FILTER (WHERE respondido AND nota = 7),
       count(*) FILTER (WHERE respondido AND nota = 8),
       count(*) FILTER (WHERE respondido AND nota = 9),
       count(*) FILTER (WHERE respondido AND nota = 10)
FROM (
  SELECT t.pedido_criado_em >= $2::date::timestamptz
           AND t.pedido_criado_em < ($3::date + 1)::timestamptz AS criado,
         coalesce(t.status = 'respondido' AND t.respondido_em >= $2::date::timestamptz
                  AND t.respondido_em < ($3::date + 1)::timestamptz, false) AS respondido,
         t.nota
  FROM {table} t
  WHERE t.valida AND ($1::text IS NULL OR t.inquilino_codigo = $1::text)
    AND ((t.pedido_criado_em >= $2::date::timestamptz
          AND t.pedido_criado_em < ($3::date + 1)::timestamptz)
      OR (t.respondido_em >= $2::date::timestamptz
          AND t.respondido_em < ($3::date + 1)::timestamptz))) r)sql";

// $1 tenant or NULL, $2 first day, $3 last day. One row per tenant with a request created or
// finished in the period, most answers first, then by code: code, name, requests created,
// requests finished, promoters, passives, detractors. The name is the one on the tenant's latest
// request: the maximum of [instant as fixed-width text, name], which keeps the aggregate hashable
// where an ordered aggregate would force a sort of every row.
constexpr std::string_view kTenantsSql = R"sql(
WITH g AS (
  SELECT r.codigo,
         (max(ARRAY[to_char(r.criado_em AT TIME ZONE 'UTC', 'YYYYMMDDHH24MISSUS'), r.nome]))[2]
           AS nome,
         count(*) FILTER (WHERE r.criado) AS criados,
         count(*) FILTER (WHERE r.respondido) AS respondidos,
         count(*) FILTER (WHERE r.respondido AND r.nota >= 9) AS p,
         count(*) FILTER (WHERE r.respondido AND r.nota BETWEEN 7 AND 8) AS n,
         count(*) FILTER (WHERE r.respondido AND r.nota <= 6) AS d
  FROM (
    SELECT t.inquilino_codigo AS codigo, t.inquilino_nome AS nome,
           t.pedido_criado_em AS criado_em, t.nota,
           t.pedido_criado_em >= $2::date::timestamptz
             AND t.pedido_criado_em < ($3::date + 1)::timestamptz AS criado,
           coalesce(t.status = 'respondido' AND t.respondido_em >= $2::date::timestamptz
                    AND t.respondido_em < ($3::date + 1)::timestamptz, false) AS respondido
    FROM {table} t
    WHERE t.valida AND ($1::text IS NULL OR t.inquilino_codigo = $1::text)
      AND ((t.pedido_criado_em >= $2::date::timestamptz
            AND t.pedido_criado_em < ($3::date + 1)::timestamptz)
        OR (t.respondido_em >= $2::date::timestamptz
            AND t.respondido_em < ($3::date + 1)::timestamptz))) r
  GROUP BY r.codigo)
SELECT codigo, nome, criados, respondidos, p, n, d
FROM g
ORDER BY p + n + d DESC, codigo COLLATE "C")sql";

std::string_view GranularityParam(Granularity por) {
  return por == Granularity::kMonth ? "month" : "week";
}

Awaitable<Status> LoadPeriod(const Context::Ptr& ctx, platform::pg::Connection& conn,
                             const ReportQuery& query, Report& out) {
  const std::array<Param, 2> params{OptionalParam(query.de), OptionalParam(query.ate)};
  auto row = co_await QueryOneRow(ctx, conn, kPeriodSql, params);
  if (!row) co_return std::unexpected(row.error());
  auto de = row->Text(0);
  auto ate = row->Text(1);
  if (!de || !ate) co_return platform::Fail("unexpected period row");
  out.de = *de;
  out.ate = *ate;
  co_return Status();
}

Awaitable<Status> LoadSummary(const Context::Ptr& ctx, platform::pg::Connection& conn,
                              const db::ProductTable& table, const ReportQuery& query,
                              Report& out) {
  const std::array<Param, 3> params{OptionalParam(query.inquilino), out.de, out.ate};
  auto row = co_await QueryOneRow(ctx, conn, db::WithTable(kSummarySql, table), params);
  if (!row) co_return std::unexpected(row.error());
  auto totals = row->Ints<2>(0);
  if (!totals) co_return platform::Fail("unexpected summary row");
  auto distribution = row->Ints<10>(2);
  if (!distribution) co_return std::unexpected(distribution.error());
  out.totais.pedidos_criados = (*totals)[0];
  out.totais.pedidos_respondidos = (*totals)[1];
  out.distribuicao = *distribution;
  out.totais.notas = reports::CountsOfDistribution(out.distribuicao);
  co_return Status();
}

Awaitable<Status> LoadTrend(const Context::Ptr& ctx, platform::pg::Connection& conn,
                            const db::ProductTable& table, const ReportQuery& query, Report& out) {
  const std::array<Param, 4> params{OptionalParam(query.inquilino), out.de, out.ate,
                                    GranularityParam(query.por)};
  co_return co_await conn.Query(ctx, db::WithTable(reports::kTrendSql, table), params,
                                [&out](const Row& row) -> Status {
                                  auto inicio = row.Text(0);
                                  if (!inicio) return std::unexpected(inicio.error());
                                  auto counts = row.Ints<3>(1);
                                  if (!counts) return std::unexpected(counts.error());
                                  const auto& [p, n, d] = *counts;
                                  out.tendencia.push_back(TrendPoint{*inicio, Counts{p, n, d}});
                                  return Status();
                                });
}

Awaitable<Status> LoadTenants(const Context::Ptr& ctx, platform::pg::Connection& conn,
                              const db::ProductTable& table, const ReportQuery& query,
                              Report& out) {
  const std::array<Param, 3> params{OptionalParam(query.inquilino), out.de, out.ate};
  std::vector<TenantRow> tenants;
  auto read = co_await conn.Query(
      ctx, db::WithTable(kTenantsSql, table), params, [&tenants](const Row& row) -> Status {
        auto codigo = row.Text(0);
        if (!codigo) return std::unexpected(codigo.error());
        auto nome = row.OptText(1);
        if (!nome) return std::unexpected(nome.error());
        auto n = row.Ints<5>(2);
        if (!n) return std::unexpected(n.error());
        tenants.push_back(TenantRow{std::move(*codigo), std::move(*nome).value_or(""),
                                    Totals{(*n)[0], (*n)[1], Counts{(*n)[2], (*n)[3], (*n)[4]}}});
        return Status();
      });
  if (!read) co_return read;
  out.inquilinos = std::move(tenants);
  co_return Status();
}

Awaitable<Result<Report>> LoadInSnapshot(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                         const ReportQuery& query) {
  auto table = co_await reports::FindProductTable(ctx, conn, query.produto);
  if (!table) co_return std::unexpected(table.error());
  Report report;
  report.produto = table->produto();
  report.inquilino = query.inquilino;
  report.por = query.por;
  if (auto s = co_await LoadPeriod(ctx, conn, query, report); !s) {
    co_return std::unexpected(s.error().Wrap("period"));
  }
  if (auto s = co_await LoadSummary(ctx, conn, *table, query, report); !s) {
    co_return std::unexpected(s.error().Wrap("summary"));
  }
  if (auto s = co_await LoadTrend(ctx, conn, *table, query, report); !s) {
    co_return std::unexpected(s.error().Wrap("trend"));
  }
  if (query.by_tenant) {
    if (auto s = co_await LoadTenants(ctx, conn, *table, query, report); !s) {
      co_return std::unexpected(s.error().Wrap("tenants"));
    }
  }
  co_return report;
}

}  // namespace

Awaitable<Result<Report>> LoadReport(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                     const ReportQuery& query) {
  if (auto begun = co_await reports::BeginSnapshot(ctx, conn); !begun) {
    co_return std::unexpected(begun.error());
  }
  auto report = co_await LoadInSnapshot(ctx, conn, query);
  // A failed snapshot is left open: the pool closes such a connection, which ends it.
  if (!report) co_return report;
  if (auto committed = co_await reports::Commit(ctx, conn); !committed) {
    co_return std::unexpected(committed.error());
  }
  co_return report;
}

}  // namespace report
