// The survey tables that exist, as the tools see them: a product's table is looked up, never
// created (the tools must not invent products), and only a db::ProductTable reaches SQL text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace reports {

// The table of `produto` when it exists in the connection's current schema, where the service
// creates it. Fails with "produto desconhecido: <produto>" when the name does not normalise or
// there is no such table; with the server's error otherwise.
platform::Awaitable<platform::Result<db::ProductTable>> FindProductTable(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    std::string_view produto);

struct ProductTables {
  std::vector<db::ProductTable> tables;  // in byte order of their names
  std::vector<std::string> skipped;      // "nps_" tables whose names no product could have
};

// Every "nps_" table of the current schema.
platform::Awaitable<platform::Result<ProductTables>> ListProductTables(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn);

}  // namespace reports
