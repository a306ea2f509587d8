#include "cmd/admin/queries.h"

#include <array>

#include "internal/db/product_table.h"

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

constexpr std::string_view kEraseSql = R"sql(
WITH d AS (
  DELETE FROM {table} WHERE inquilino_codigo = $1::text AND usuario_codigo = $2::text
  RETURNING 1)
SELECT count(*) FROM d)sql";

constexpr std::string_view kInvalidateSql = R"sql(
WITH u AS (
  UPDATE {table} SET valida = false, atualizado_em = now()
  WHERE inquilino_codigo = $1::text AND ($2::text IS NULL OR usuario_codigo = $2::text) AND valida
  RETURNING 1)
SELECT count(*) FROM u)sql";

constexpr std::string_view kCountSql = "SELECT count(*) FROM {table}";

// The single integer of a statement that always yields one row.
Awaitable<Result<int64_t>> CountOf(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                   std::string_view sql, const db::ProductTable& table,
                                   std::span<const Param> params) {
  auto row = co_await conn.QueryRow(ctx, db::WithTable(sql, table), params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("count returned no row");
  co_return (*row)->Int(0);
}

}  // namespace

Awaitable<Status> ExportUserRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                 const db::ProductTable& table, std::string_view inquilino,
                                 std::string_view usuario,
                                 const std::function<Status(std::string_view line)>& on_line) {
  const std::array<Param, 3> params{inquilino, usuario, Param(table.produto())};
  co_return co_await conn.Query(ctx, db::WithTable(kExportSql, table), params,
                                [&on_line](const platform::pg::Row& row) -> Status {
                                  auto line = row.Text(0);
                                  if (!line) return std::unexpected(line.error());
                                  return on_line(*line);
                                });
}

Awaitable<Result<int64_t>> EraseUserRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                         const db::ProductTable& table, std::string_view inquilino,
                                         std::string_view usuario) {
  const std::array<Param, 2> params{inquilino, usuario};
  co_return co_await CountOf(ctx, conn, kEraseSql, table, params);
}

Awaitable<Result<int64_t>> InvalidateRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                          const db::ProductTable& table, std::string_view inquilino,
                                          std::optional<std::string_view> usuario) {
  const std::array<Param, 2> params{inquilino, usuario};
  co_return co_await CountOf(ctx, conn, kInvalidateSql, table, params);
}

Awaitable<Result<int64_t>> CountRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                     const db::ProductTable& table) {
  co_return co_await CountOf(ctx, conn, kCountSql, table, std::span<const Param>());
}

}  // namespace admin
