/*
 * Finds survey tables by asking pg_tables, within the connection's current schema. Names travel as
 * bound parameters, and what comes back to the caller is a db::ProductTable built by one of its
 * own factories, from a product name in one function and from a table name in the other.
 */
#include "internal/reports/product_tables.h"

#include <array>

namespace reports {

namespace {

using platform::Awaitable;
using platform::Result;
using platform::context::Context;
using platform::pg::Param;

}  // namespace

Awaitable<Result<db::ProductTable>> FindProductTable(const Context::Ptr& ctx,
                                                     platform::pg::Connection& conn,
                                                     std::string_view produto) {
  const std::string unknown = "produto desconhecido: " + std::string(produto);
  auto table = db::ProductTable::FromProduto(produto);
  if (!table) co_return platform::Fail(unknown);
  const std::array<Param, 1> params{Param(table->name())};
  auto row = co_await conn.QueryRow(
      ctx, "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = $1",
      params);
  if (!row) co_return std::unexpected(row.error());
  // Two levels of failure: the check above is for a query that failed, this one for a query that
  // worked and found no row. It gives the same message as a name that cannot be converted.
  if (!*row) co_return platform::Fail(unknown);
  co_return std::move(*table);
}

Awaitable<Result<ProductTables>> ListProductTables(const Context::Ptr& ctx,
                                                   platform::pg::Connection& conn) {
  ProductTables found;
  const std::array<Param, 1> params{Param(db::ProductTable::kPrefix)};
  // starts_with compares the prefix literally, whereas LIKE would take its underscore as a
  // wildcard.
  auto listed =
      co_await conn.Query(ctx,
                          "SELECT tablename::text FROM pg_tables "
                          "WHERE schemaname = current_schema() AND starts_with(tablename, $1) "
                          "ORDER BY tablename COLLATE \"C\"",
                          params, [&found](const platform::pg::Row& row) -> platform::Status {
                            auto name = row.Text(0);
                            if (!name) return std::unexpected(name.error());
                            if (auto table = db::ProductTable::FromTableName(*name)) {
                              found.tables.push_back(std::move(*table));
                            } else {
                              // Kept apart instead of failing, so one odd table does not hide the
                              // others.
                              found.skipped.push_back(std::move(*name));
                            }
                            return {};
                          });
  if (!listed) co_return std::unexpected(listed.error());
  co_return found;
}

}  // namespace reports
