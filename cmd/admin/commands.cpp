/*
 * Carries out the database subcommands that export, erase, invalidate and list. Each one gets its
 * product tables from TablesFor, hands them to the query functions, and turns the first failure
 * into a printed error and status 1. Export, the dry run and the table list read inside a
 * snapshot, erase works in one write transaction, and invalidate begins none here. Text gathered
 * for stdout is printed last, through PrintLines, once the database work has succeeded.
 */
#include "cmd/admin/commands.h"

#include <string>

#include "cmd/admin/queries.h"
#include "cmd/admin/tables_for.h"
#include "cmd/admin/user_rows.h"
#include "internal/reports/output.h"
#include "internal/reports/session.h"

namespace admin {

namespace {

using platform::Awaitable;
using platform::context::Context;

constexpr std::string_view kTool = "nps-admin";

int Failed(const platform::Error& error) {
  reports::PrintError(kTool, error.message());
  return 1;
}

std::string Rows(int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// Data lines on stdout; a failure to write them fails the command.
int PrintLines(const std::string& lines) {
  // When erase gets here its transaction is already committed, so status 1 from a failed write
  // does not mean that the rows are still there.
  auto written = reports::WriteStdout(lines);
  return written ? 0 : Failed(written.error());
}

}  // namespace

// A transaction that fails half-way is left open on purpose: the pool closes a connection that
// comes back inside a transaction, and the server then rolls it back.

// Writes every row of the user to standard output as JSON lines, read in one snapshot; returns
// how many. Export and the erase's dry run show exactly the same rows.
Awaitable<platform::Result<int64_t>> WriteUserRowsInSnapshot(const Context::Ptr& ctx,
                                                             platform::pg::Connection& conn,
                                                             const Options& options) {
  if (auto begun = co_await reports::BeginSnapshot(ctx, conn); !begun)
    co_return platform::Fail(begun.error());
  // Looked up after the snapshot begins, so the table list and the rows read from it belong to the
  // same moment.
  auto tables = co_await TablesFor(ctx, conn, options.produto);
  if (!tables) co_return platform::Fail(tables.error());
  // usuario is dereferenced without a test: ParseOptions refuses export and erase without --user.
  auto rows = co_await WriteUserRows(ctx, conn, *tables, options.inquilino, *options.usuario);
  if (!rows) co_return platform::Fail(rows.error());
  if (auto done = co_await reports::Commit(ctx, conn); !done)
    co_return platform::Fail(done.error());
  co_return *rows;
}

Awaitable<int> RunExport(const Context::Ptr& ctx, platform::pg::Connection& conn,
                         const Options& options) {
  auto rows = co_await WriteUserRowsInSnapshot(ctx, conn, options);
  if (!rows) co_return Failed(rows.error());
  // Goes to stderr so that stdout carries nothing but the JSON lines.
  std::fprintf(stderr, "exported %s\n", Rows(*rows).c_str());
  co_return 0;
}

Awaitable<int> RunErase(const Context::Ptr& ctx, platform::pg::Connection& conn,
                        const Options& options) {
  // The dry run returns before BeginWrite, so it never opens a write transaction.
  if (options.dry_run) {
    auto rows = co_await WriteUserRowsInSnapshot(ctx, conn, options);
    if (!rows) co_return Failed(rows.error());
    std::fprintf(stderr, "dry run: would erase %s; nothing changed\n", Rows(*rows).c_str());
    co_return 0;
  }
  if (auto begun = co_await reports::BeginWrite(ctx, conn); !begun) co_return Failed(begun.error());
  auto tables = co_await TablesFor(ctx, conn, options.produto);
  if (!tables) co_return Failed(tables.error());
  // Asked once, inside the transaction; the answer selects the form of the statement for every
  // table in the loop.
  auto summaries = co_await SummariesExist(ctx, conn);
  if (!summaries) co_return Failed(summaries.error());
  std::string lines;
  int64_t total = 0;
  for (const db::ProductTable& table : *tables) {
    auto erased =
        co_await EraseUserRows(ctx, conn, table, options.inquilino, *options.usuario, *summaries);
    // Returning here skips the Commit, so rows already deleted from earlier tables in this loop
    // are not lost either.
    if (!erased) co_return Failed(erased.error().Wrap(table.name()));
    total += *erased;
    // Tables without a match get no line, but the total is printed even when it is 0. With 2 rows
    // in one table and none in another, the output is one table line and "erased 2 rows".
    if (*erased > 0) lines += table.name() + ": erased " + Rows(*erased) + "\n";
  }
  if (auto done = co_await reports::Commit(ctx, conn); !done) co_return Failed(done.error());
  lines += "erased " + Rows(total) + "\n";
  co_return PrintLines(lines);
}

Awaitable<int> RunInvalidate(const Context::Ptr& ctx, platform::pg::Connection& conn,
                             const Options& options) {
  auto tables = co_await TablesFor(ctx, conn, options.produto);
  if (!tables) co_return Failed(tables.error());
  // Left empty, it means every user of the tenant. It is a view into options, which the caller
  // must keep alive until the coroutine ends.
  std::optional<std::string_view> usuario;
  if (options.usuario) usuario = *options.usuario;
  auto summaries = co_await SummariesExist(ctx, conn);
  if (!summaries) co_return Failed(summaries.error());
  // ParseOptions demands --produto for invalidate, so the first table is the one meant. The change
  // is a single statement, which PostgreSQL applies entirely or not at all.
  auto changed =
      co_await InvalidateRows(ctx, conn, tables->front(), options.inquilino, usuario, *summaries);
  if (!changed) co_return Failed(changed.error());
  co_return PrintLines("invalidated " + Rows(*changed) + "\n");
}

Awaitable<int> RunTables(const Context::Ptr& ctx, platform::pg::Connection& conn) {
  // One snapshot for the whole loop makes the counts of different tables agree on the same moment.
  if (auto begun = co_await reports::BeginSnapshot(ctx, conn); !begun)
    co_return Failed(begun.error());
  auto tables = co_await TablesFor(ctx, conn, std::nullopt);
  if (!tables) co_return Failed(tables.error());
  std::string lines;
  for (const db::ProductTable& table : *tables) {
    auto count = co_await CountRows(ctx, conn, table);
    if (!count) co_return Failed(count.error().Wrap(table.name()));
    lines += table.name() + "\t" + std::to_string(*count) + "\n";
  }
  if (auto done = co_await reports::Commit(ctx, conn); !done) co_return Failed(done.error());
  co_return PrintLines(lines);
}

}  // namespace admin
