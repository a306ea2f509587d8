/*
 * Turns the optional product into the list of tables to work on: a named product gives a list of
 * one or the lookup's error, no product gives the whole listing.
 */
#include "cmd/admin/tables_for.h"

#include <cstdio>

#include "internal/reports/product_tables.h"

namespace admin {

platform::Awaitable<platform::Result<std::vector<db::ProductTable>>> TablesFor(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::optional<std::string>& produto) {
  if (produto) {
    auto table = co_await reports::FindProductTable(ctx, conn, *produto);
    if (!table) co_return std::unexpected(table.error());
    co_return std::vector<db::ProductTable>{std::move(*table)};
  }
  auto found = co_await reports::ListProductTables(ctx, conn);
  if (!found) co_return std::unexpected(found.error());
  // Reported on stderr rather than failed on, so one odd name does not stop the work on the other
  // tables.
  for (const auto& name : found->skipped) {
    std::fprintf(stderr, "nps-admin: skipping table \"%s\": not a product table name\n",
                 name.c_str());
  }
  co_return std::move(found->tables);
}

}  // namespace admin
