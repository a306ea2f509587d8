// Writing one user's rows of several tables as JSON lines: shared by export and by the dry run
// of erase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// Progress goes to stderr after each run of this many rows of one table, and after its last.
inline constexpr int64_t kExportProgressStep = 10000;

// Streams the rows to stdout as they come, with a progress line on stderr each time the count
// passes a multiple of kExportProgressStep; returns how many rows were written.
platform::Awaitable<platform::Result<int64_t>> WriteUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::vector<db::ProductTable>& tables, const std::string& inquilino,
    const std::string& usuario);

}  // namespace admin
