// The statements of nps-admin, each one parameterised statement over one product table.
// REQUIRES of every `table`: a name from reports::FindProductTable or ListProductTables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// Rows per export statement; progress is reported at the same step.
inline constexpr int64_t kExportBatchRows = 10000;

// Where the previous batch of an export ended: rows go in (pedido_criado_em, id) order.
struct ExportCursor {
  std::string pedido_criado_em;  // as the server printed it, so it compares exactly
  std::string id;
};

struct ExportBatch {
  int64_t rows = 0;
  std::string lines;  // one JSON object per row, '\n' between rows, none after the last
  std::optional<ExportCursor> next;  // where the following batch starts; nullopt when done
};

// Up to kExportBatchRows rows of one user after `after` (from the start when nullopt). Each
// line is the row as JSON, every column under its own name, led by "produto".
platform::Awaitable<platform::Result<ExportBatch>> ExportUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    std::string_view table, std::string_view inquilino, std::string_view usuario,
    const std::optional<ExportCursor>& after);

// Deletes every row of one user; how many went.
platform::Awaitable<platform::Result<int64_t>> EraseUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    std::string_view table, std::string_view inquilino, std::string_view usuario);

// Sets valida false (and atualizado_em to now) on the still-valid rows of a tenant, or of one
// of its users; how many changed.
platform::Awaitable<platform::Result<int64_t>> InvalidateRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    std::string_view table, std::string_view inquilino, std::optional<std::string_view> usuario);

platform::Awaitable<platform::Result<int64_t>> CountRows(const platform::context::Context::Ptr& ctx,
                                                         platform::pg::Connection& conn,
                                                         std::string_view table);

}  // namespace admin
