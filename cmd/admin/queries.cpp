/*
 * Builds and runs the statements that export, erase, invalidate and count rows, one product table
 * at a time. db::WithTable puts the table into the SQL text, while tenant and user travel as
 * numbered parameters. Both changes share a path: ChangeSql completes a WITH statement so that it
 * ends in a count, and CountOf runs it and reads that number. The summaries flag, which callers
 * obtain from SummariesExist, decides both the text and the number of parameters, and the two must
 * agree.
 */
#include "cmd/admin/queries.h"

#include <array>

#include "internal/db/product_table.h"
#include "internal/painel/summary_schema.h"

namespace admin {

namespace {

using platform::Awaitable;
using platform::Result;
using platform::Status;
using platform::context::Context;
using platform::pg::Param;

// $1 tenant, $2 user, $3 the product.
constexpr std::string_view kExportSql = R"sql(
SELECT row_to_json(r)::text
FROM {table} t CROSS JOIN LATERAL (SELECT $3::text AS produto, t.*) r
WHERE t.inquilino_codigo = $1::text AND t.usuario_codigo = $2::text
ORDER BY t.pedido_criado_em, t.id)sql";

// Both change rows in a WITH item named `alterado` that returns their two instants, so that
// the dashboard's summaries of the months they touch can be marked in the same statement.
constexpr std::string_view kEraseSql = R"sql(
WITH alterado AS (
  DELETE FROM {table} WHERE inquilino_codigo = $1::text AND usuario_codigo = $2::text
  RETURNING pedido_criado_em, respondido_em))sql";

// A null $2 makes the user condition true for every row, so the whole tenant is covered. The final
// test on valida skips rows already invalidated: a second identical run reports 0 and leaves their
// atualizado_em alone.
constexpr std::string_view kInvalidateSql = R"sql(
WITH alterado AS (
  UPDATE {table} SET valida = false, atualizado_em = now()
  WHERE inquilino_codigo = $1::text AND ($2::text IS NULL OR usuario_codigo = $2::text) AND valida
  RETURNING pedido_criado_em, respondido_em))sql";

// Starts with a space because it is appended straight after the WITH items. PostgreSQL runs the
// change in alterado once and in full, and the count is of the rows it returned.
constexpr std::string_view kCountChangedSql = " SELECT count(*) FROM alterado";

// The statement of a change: with the dashboard's summary tables, the months it touches are
// marked there too (painel::StaleMonthsCte); the table's name is parameter $3.
std::string ChangeSql(std::string_view change, bool summaries) {
  // The order matters: the change text ends by closing the alterado item, the summary part may
  // then refer to alterado, and the final SELECT has to come last.
  std::string sql(change);
  if (summaries) sql += painel::StaleMonthsCte("$3");
  sql += kCountChangedSql;
  return sql;
}

constexpr std::string_view kCountSql = "SELECT count(*) FROM {table}";

// The single integer of a statement that always yields one row.
Awaitable<Result<int64_t>> CountOf(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                   std::string_view sql, const db::ProductTable& table,
                                   std::span<const Param> params) {
  auto row = co_await conn.QueryRow(ctx, db::WithTable(sql, table), params);
  // Two separate tests: the outer one is a failed query, the inner one a query that succeeded but
  // gave no row.
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("count returned no row");
  co_return (*row)->Int(0);
}

}  // namespace

Awaitable<Status> ExportUserRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                 const db::ProductTable& table, std::string_view inquilino,
                                 std::string_view usuario,
                                 const std::function<Status(std::string_view line)>& on_line) {
  // The third parameter is the product's name here, returned as the produto field of each JSON
  // line; in the two changes below, $3 is the table's name instead.
  const std::array<Param, 3> params{inquilino, usuario, Param(table.produto())};
  co_return co_await conn.Query(ctx, db::WithTable(kExportSql, table), params,
                                [&on_line](const platform::pg::Row& row) -> Status {
                                  // A failure to read the column or a failure from on_line becomes
                                  // the callback's own status. The captured reference to on_line
                                  // stays valid because the query is awaited before this coroutine
                                  // returns.
                                  auto line = row.Text(0);
                                  if (!line) return std::unexpected(line.error());
                                  return on_line(*line);
                                });
}

Awaitable<Result<bool>> SummariesExist(const Context::Ptr& ctx, platform::pg::Connection& conn) {
  auto row = co_await conn.QueryRow(ctx, painel::kSummariesExistSql, {});
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("statement returned no row");
  co_return (*row)->Bool(0);
}

Awaitable<Result<int64_t>> EraseUserRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                         const db::ProductTable& table, std::string_view inquilino,
                                         std::string_view usuario, bool summaries) {
  const std::string sql = ChangeSql(kEraseSql, summaries);
  std::array<Param, 3> params{inquilino, usuario, Param(table.name())};
  // Without summaries the text has no $3, and PostgreSQL rejects a statement bound with more
  // parameters than it uses, so only the first two are passed.
  co_return co_await CountOf(ctx, conn, sql, table,
                             std::span<const Param>(params.data(), summaries ? 3 : 2));
}

Awaitable<Result<int64_t>> InvalidateRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                          const db::ProductTable& table, std::string_view inquilino,
                                          std::optional<std::string_view> usuario, bool summaries) {
  // The text lives in this coroutine's frame, and CountOf holds just a view of it, so the call has
  // to be awaited here rather than handed back unfinished.
  const std::string sql = ChangeSql(kInvalidateSql, summaries);
  std::array<Param, 3> params{inquilino, usuario, Param(table.name())};
  co_return co_await CountOf(ctx, conn, sql, table,
                             std::span<const Param>(params.data(), summaries ? 3 : 2));
}

Awaitable<Result<int64_t>> CountRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                     const db::ProductTable& table) {
  // kCountSql has no placeholders, hence the empty span.
  co_return co_await CountOf(ctx, conn, kCountSql, table, std::span<const Param>());
}

}  // namespace admin
