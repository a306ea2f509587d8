// The tables a subcommand works on: the one of --produto, or every product table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// With a product: its table, or "produto desconhecido: <produto>". Without: every product table
// of the current schema; tables named "nps_..." that no product could have are named on stderr
// and left alone.
platform::Awaitable<platform::Result<std::vector<db::ProductTable>>> TablesFor(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::optional<std::string>& produto);

}  // namespace admin
