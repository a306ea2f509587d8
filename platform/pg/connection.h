// One PostgreSQL connection driven without blocking: libpq in non-blocking mode, its socket
// watched by Asio, every wait racing the caller's context. Normally reached through Pool.
//
// Statements (each takes the caller's context):
//   - before sending, an ended context fails the statement with a kTimeout error ("statement
//     not sent: ..."); nothing is sent and the connection stays usable;
//   - once sent, an ended context stops the wait at once and fails with a kTimeout error
//     ("statement interrupted: context deadline exceeded"), or kCanceled when the context was
//     cancelled. The statement may still run at the server: the connection is interrupted
//     (not Reusable) until Recover has cancelled the statement and read its results; one that
//     is destroyed instead sends a cancel request from a helper thread as it closes (libpq's
//     cancel call blocks). A context that ends while the statement is still being sent breaks
//     the connection: the rest is never sent;
//   - a server error fails the statement with "SEVERITY: message (SQLSTATE code)" and leaves the
//     connection usable, except a FATAL one, which breaks it, as does a lost connection.
//
// Thread safety: a Connection serves one statement at a time; it may move between threads and
// io_contexts between statements. Each statement first registers the socket with the reactor of
// its caller's io_context (when it is not there already), so that its waits complete on the
// caller's own loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/config.h"
#include "platform/pg/row.h"

namespace platform::pg {

// A text parameter; nullopt is NULL. The server infers each parameter's type. A text holding a
// NUL byte fails its statement before anything is sent: no text value can carry one.
using Param = std::optional<std::string_view>;

// `value` as a parameter: NULL when it is absent. The parameter points into `value`.
inline Param OptionalParam(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// Receives one row of a statement; returning an error stops the delivery of further rows.
using RowHandler = std::function<Status(const Row&)>;

class Connection {
 public:
  // Opens a connection with `config`. Fails with `failed to connect (user "u", database "d"): ...`
  // (libpq's reason), with a time-out after config.connect_timeout (2 minutes when not above 0;
  // libpq itself ignores it in non-blocking mode), or with `ctx`'s error when it ends first.
  // The time-out applies to each host of a string that names several: a host that does not
  // answer in time is passed over for the hosts after it, and only the last one's time-out
  // fails the attempt.
  // The libpq steps that may block (host name lookup, TLS) run on a helper thread. A server
  // whose DateStyle is not ISO gets "SET DateStyle = ISO" unless the string sets DateStyle.
  static Awaitable<Result<std::unique_ptr<Connection>>> Open(const Config& config,
                                                             asio::any_io_executor io,
                                                             context::Context::Ptr ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `sql` as one simple-query message (it may hold several statements); success, or the
  // first error.
  Awaitable<Status> Exec(const context::Context::Ptr& ctx, std::string_view sql);
  // One statement with positional text parameters; rows are discarded.
  Awaitable<Status> ExecParams(const context::Context::Ptr& ctx, std::string_view sql,
                               std::span<const Param> params);
  // One statement; its first row, or nullopt when it returned none. Further rows are discarded.
  Awaitable<Result<std::optional<Row>>> QueryRow(const context::Context::Ptr& ctx,
                                                 std::string_view sql,
                                                 std::span<const Param> params);
  // One statement whose every row goes to `on_row`, in order, as it arrives from the server:
  // rows are not gathered first, so a result of any size costs the memory of about one row.
  // Fails with the statement's error (rows before it may have been delivered already) or with
  // the first error `on_row` returns, after which the remaining rows are read and dropped. The
  // connection stays usable in both cases, as after any server error.
  Awaitable<Status> Query(const context::Context::Ptr& ctx, std::string_view sql,
                          std::span<const Param> params, const RowHandler& on_row);

  // Several statements in one flight: libpq's pipeline mode, each statement unnamed with its
  // positional text parameters, then one sync; one round trip for all of them. Returns each
  // statement's first row (nullopt when it returned none), in order. The first server error fails
  // the call and `failed_statement` (when given) says which statement (0-based) it came from
  // (-1 for a failure that is no statement's: a context, the connection);
  // the server skips the statements after it up to the sync, so inside a transaction the
  // transaction is then aborted (the caller ends it). Contexts, lost connections and FATAL errors
  // as for one statement; an interrupted pipeline is recovered as a whole.
  // REQUIRES: at least two statements.
  struct Pipelined {
    std::string_view sql;
    std::span<const Param> params;
  };
  Awaitable<Result<std::vector<std::optional<Row>>>> Pipeline(const context::Context::Ptr& ctx,
                                                              std::span<const Pipelined> statements,
                                                              int* failed_statement = nullptr);

  // Makes a connection that NeedsRecovery Reusable again, all within `ctx` (the owner's bound,
  // not the interrupted caller's). After an interrupted statement: asks the server to cancel it,
  // waits until the server has taken the request, then reads what remains of the statement's
  // results until the server is ready for the next one. Then, when a transaction is still open
  // (its holder left before COMMIT or ROLLBACK), sends "ROLLBACK". Success leaves the connection
  // outside any transaction, with nothing of the statement still running (whether it took
  // effect before the cancel is not known) and nothing of the transaction kept. On failure (no
  // confirmation, `ctx` ended, lost connection, a ROLLBACK refused) the connection is broken and
  // must be destroyed. Does nothing when nothing needs recovering.
  Awaitable<Status> Recover(const context::Context::Ptr& ctx);
  // Whether a statement was interrupted and Recover has not yet run.
  bool interrupted() const;
  // Whether Recover would make a connection that is not Reusable so: it is interrupted, or it
  // is sound and idle inside a transaction.
  bool NeedsRecovery() const;

  // Open, not broken, not interrupted, idle and outside any transaction.
  bool Reusable() const;
  bool broken() const;
  std::chrono::steady_clock::time_point opened_at() const;
  // When the owner (the pool) means to close the connection instead of reusing it.
  std::chrono::steady_clock::time_point expires_at() const;
  void set_expires_at(std::chrono::steady_clock::time_point when);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connection::QueryRow for a statement that always yields a row (an aggregate without GROUP BY):
// no row fails with "statement returned no row".
Awaitable<Result<Row>> QueryOneRow(const context::Context::Ptr& ctx, Connection& conn,
                                   std::string_view sql, std::span<const Param> params);

}  // namespace platform::pg
