/*
 * Maps between product names and their survey tables, using the catalogue of the connection's
 * current schema. FindProductTable goes from a name to an existing table, and ListProductTables
 * sorts the prefixed tables into usable and skipped ones. Both rely on the db naming functions, so
 * the two directions agree on which table names are valid.
 */
#include "internal/reports/product_tables.h"

#include <array>

#include "internal/db/schema.h"

namespace reports {

namespace {

using platform::Awaitable;
using platform::Result;
using platform::context::Context;
using platform::pg::Param;

constexpr std::string_view kTablePrefix = "nps_";

// Whether `name` is exactly what TableNameForProduto makes of a normalised product name.
bool IsProductTableName(std::string_view name) {
  // Must precede the substr below, which throws when the name is shorter than the prefix.
  if (!name.starts_with(kTablePrefix)) return false;
  auto normalized = db::NormalizeProduto(name.substr(kTablePrefix.size()));
  // Rebuilding the name catches one that normalises successfully but to a different spelling.
  return normalized && db::TableNameForProduto(*normalized) == name;
}

}  // namespace

Awaitable<Result<std::string>> FindProductTable(const Context::Ptr& ctx,
                                                platform::pg::Connection& conn,
                                                std::string_view produto) {
  const std::string unknown = "produto desconhecido: " + std::string(produto);
  auto normalized = db::NormalizeProduto(produto);
  if (!normalized) co_return platform::Fail(unknown);
  std::string table = db::TableNameForProduto(*normalized);
  const std::array<Param, 1> params{table};
  auto row = co_await conn.QueryRow(
      ctx, "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = $1",
      params);
  // Two levels of result: the outer one fails on a query error, while an empty inner one means no
  // such table.
  if (!row) co_return std::unexpected(row.error());
  if (!*row) co_return platform::Fail(unknown);
  co_return table;
}

Awaitable<Result<ProductTables>> ListProductTables(const Context::Ptr& ctx,
                                                   platform::pg::Connection& conn) {
  ProductTables found;
  // starts_with takes '_' literally, where LIKE would match any character. The "C" collation makes
  // the order independent of the database's locale.
  auto listed = co_await conn.Query(
      ctx,
      "SELECT tablename::text FROM pg_tables "
      "WHERE schemaname = current_schema() AND starts_with(tablename, 'nps_') "
      "ORDER BY tablename COLLATE \"C\"",
      std::span<const Param>(), [&found](const platform::pg::Row& row) -> platform::Status {
        auto name = row.Text(0);
        if (!name) return std::unexpected(name.error());
        (IsProductTableName(*name) ? found.tables : found.skipped).push_back(std::move(*name));
        return {};
      });
  if (!listed) co_return std::unexpected(listed.error());
  co_return found;
}

std::string_view ProdutoOfTable(std::string_view table) {
  // "nps_abc" gives "abc". The result points into the caller's characters, so it must not outlive
  // them.
  return table.substr(kTablePrefix.size());
}

}  // namespace reports
