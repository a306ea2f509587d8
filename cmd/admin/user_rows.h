// Writing one user's rows of several tables as JSON lines: shared by export and by the dry run
// of erase.
#pragma once

#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// Streams the rows to stdout batch by batch, with progress on stderr every kExportBatchRows
// rows; returns how many rows were written.
platform::Awaitable<platform::Result<int64_t>> WriteUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::vector<std::string>& tables, const std::string& inquilino,
    const std::string& usuario);

}  // namespace admin
