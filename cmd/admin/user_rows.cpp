#include "cmd/admin/user_rows.h"

#include "cmd/admin/progress.h"
#include "cmd/admin/queries.h"
#include "internal/reports/output.h"

namespace admin {

platform::Awaitable<platform::Result<int64_t>> WriteUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::vector<std::string>& tables, const std::string& inquilino,
    const std::string& usuario) {
  Progress progress("exported", kExportBatchRows);
  for (const std::string& table : tables) {
    std::optional<ExportCursor> cursor;
    do {
      auto batch = co_await ExportUserRows(ctx, conn, table, inquilino, usuario, cursor);
      if (!batch) co_return std::unexpected(batch.error().Wrap(table));
      if (batch->rows > 0) {
        batch->lines.push_back('\n');
        if (auto written = reports::WriteStdout(batch->lines); !written) {
          co_return std::unexpected(written.error());
        }
      }
      progress.Add(batch->rows);
      cursor = std::move(batch->next);
    } while (cursor);
  }
  co_return progress.total();
}

}  // namespace admin
