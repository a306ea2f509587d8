// The statements of nps-admin, each one parameterised statement over one product table.
// Every `table` comes from reports::FindProductTable or ListProductTables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// One user's rows of one table as JSON, in (pedido_criado_em, id) order: `on_line` gets each row
// as one line (without its line feed), every column under its own name, led by "produto". The
// rows are read in one statement and handed over as they arrive. Fails with the server's error or
// the first error `on_line` returns.
platform::Awaitable<platform::Status> ExportUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, std::string_view inquilino, std::string_view usuario,
    const std::function<platform::Status(std::string_view line)>& on_line);

// Whether the database holds the results dashboard's summary tables.
platform::Awaitable<platform::Result<bool>> SummariesExist(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn);

// The two changes below, with `summaries` (SummariesExist), also mark the dashboard's
// summaries of the months whose rows they change as not ready, in the same statement, so the
// dashboard shows the change at once.

// Deletes every row of one user; how many went.
platform::Awaitable<platform::Result<int64_t>> EraseUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, std::string_view inquilino, std::string_view usuario,
    bool summaries);

// Sets valida false (and atualizado_em to now) on the still-valid rows of a tenant, or of one
// of its users; how many changed.
platform::Awaitable<platform::Result<int64_t>> InvalidateRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const db::ProductTable& table, std::string_view inquilino,
    std::optional<std::string_view> usuario, bool summaries);

platform::Awaitable<platform::Result<int64_t>> CountRows(const platform::context::Context::Ptr& ctx,
                                                         platform::pg::Connection& conn,
                                                         const db::ProductTable& table);

}  // namespace admin
