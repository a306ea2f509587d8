#include "cmd/admin/queries.h"

#include <array>

#include "internal/db/schema.h"
#include "internal/reports/product_tables.h"

namespace admin {

namespace {

using platform::Awaitable;
using platform::Result;
using platform::context::Context;
using platform::pg::Param;

// $1 tenant, $2 user, $3 and $4 the cursor (both NULL for the first batch), $5 the product,
// $6 the batch size.
constexpr std::string_view kExportSql = R"sql(
WITH s AS (
  SELECT t.id, t.pedido_criado_em, row_to_json(r)::text AS linha
  FROM {table} t CROSS JOIN LATERAL (SELECT $5::text AS produto, t.*) r
  WHERE t.inquilino_codigo = $1::text AND t.usuario_codigo = $2::text
    AND ($3::timestamptz IS NULL OR (t.pedido_criado_em, t.id) > ($3::timestamptz, $4::uuid))
  ORDER BY t.pedido_criado_em, t.id
  LIMIT $6::int)
SELECT count(*),
       coalesce(string_agg(linha, E'\n' ORDER BY pedido_criado_em, id), ''),
       (array_agg(pedido_criado_em ORDER BY pedido_criado_em DESC, id DESC))[1]::text,
       (array_agg(id ORDER BY pedido_criado_em DESC, id DESC))[1]::text
FROM s)sql";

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
                                   std::string_view sql, std::string_view table,
                                   std::span<const Param> params) {
  auto row = co_await conn.QueryRow(ctx, db::WithTable(sql, table), params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("count returned no row");
  co_return (*row)->Int(0);
}

}  // namespace

Awaitable<Result<ExportBatch>> ExportUserRows(const Context::Ptr& ctx,
                                              platform::pg::Connection& conn,
                                              std::string_view table, std::string_view inquilino,
                                              std::string_view usuario,
                                              const std::optional<ExportCursor>& after) {
  const std::string_view produto = reports::ProdutoOfTable(table);
  const std::string limit = std::to_string(kExportBatchRows);
  std::array<Param, 6> params{inquilino, usuario, std::nullopt, std::nullopt, produto, limit};
  if (after) {
    params[2] = after->pedido_criado_em;
    params[3] = after->id;
  }
  auto row = co_await conn.QueryRow(ctx, db::WithTable(kExportSql, table), params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail("export returned no row");
  auto rows = (*row)->Int(0);
  auto lines = (*row)->Text(1);
  auto last_created = (*row)->OptText(2);
  auto last_id = (*row)->OptText(3);
  if (!rows || !lines || !last_created || !last_id)
    co_return platform::Fail("unexpected export row");
  ExportBatch batch;
  batch.rows = *rows;
  batch.lines = std::move(*lines);
  // A short batch is the last one; a full one may be followed by more.
  if (batch.rows == kExportBatchRows && *last_created && *last_id) {
    batch.next = ExportCursor{std::move(**last_created), std::move(**last_id)};
  }
  co_return batch;
}

Awaitable<Result<int64_t>> EraseUserRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                         std::string_view table, std::string_view inquilino,
                                         std::string_view usuario) {
  const std::array<Param, 2> params{inquilino, usuario};
  co_return co_await CountOf(ctx, conn, kEraseSql, table, params);
}

Awaitable<Result<int64_t>> InvalidateRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                          std::string_view table, std::string_view inquilino,
                                          std::optional<std::string_view> usuario) {
  const std::array<Param, 2> params{inquilino, usuario};
  co_return co_await CountOf(ctx, conn, kInvalidateSql, table, params);
}

Awaitable<Result<int64_t>> CountRows(const Context::Ptr& ctx, platform::pg::Connection& conn,
                                     std::string_view table) {
  co_return co_await CountOf(ctx, conn, kCountSql, table, std::span<const Param>());
}

}  // namespace admin
