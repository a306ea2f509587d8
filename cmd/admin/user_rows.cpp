#include "cmd/admin/user_rows.h"

#include "cmd/admin/progress.h"
#include "cmd/admin/queries.h"
#include "internal/reports/output.h"

namespace admin {

namespace {

using platform::Status;

// Output is written in pieces of about this size, and at least every kExportProgressStep rows.
constexpr size_t kWriteBytes = 64 * 1024;

// Lines gathered for stdout, with the progress counted per table in steps of
// kExportProgressStep rows, each step's lines written before its progress line.
class LineWriter {
 public:
  explicit LineWriter(Progress& progress) : progress_(progress) {}

  // Fails once writing has failed; failed() then tells a write failure from a database one.
  Status Add(std::string_view line) {
    if (failed_) return std::unexpected(*failed_);
    pending_.append(line);
    pending_.push_back('\n');
    if (++rows_ == kExportProgressStep) return EndStep();
    if (pending_.size() >= kWriteBytes) return Flush();
    return {};
  }
  // The rows of a table are all in: writes them and counts the last step.
  Status EndTable() { return EndStep(); }
  const std::optional<platform::Error>& failed() const { return failed_; }

 private:
  Status EndStep() {
    if (auto written = Flush(); !written) return written;
    progress_.Add(rows_);
    rows_ = 0;
    return {};
  }
  Status Flush() {
    if (failed_) return std::unexpected(*failed_);
    if (pending_.empty()) return {};
    auto written = reports::WriteStdout(pending_);
    pending_.clear();
    if (!written) failed_ = written.error();
    return written;
  }

  Progress& progress_;
  std::string pending_;
  int64_t rows_ = 0;  // of the current step
  std::optional<platform::Error> failed_;
};

}  // namespace

platform::Awaitable<platform::Result<int64_t>> WriteUserRows(
    const platform::context::Context::Ptr& ctx, platform::pg::Connection& conn,
    const std::vector<db::ProductTable>& tables, const std::string& inquilino,
    const std::string& usuario) {
  Progress progress("exported", kExportProgressStep);
  LineWriter writer(progress);
  for (const db::ProductTable& table : tables) {
    auto exported =
        co_await ExportUserRows(ctx, conn, table, inquilino, usuario,
                                [&](std::string_view line) { return writer.Add(line); });
    // A failed write is the output's fault, not the table's.
    if (writer.failed()) co_return std::unexpected(*writer.failed());
    if (!exported) co_return std::unexpected(exported.error().Wrap(table.name()));
    if (auto ended = writer.EndTable(); !ended) co_return std::unexpected(ended.error());
  }
  co_return progress.total();
}

}  // namespace admin
