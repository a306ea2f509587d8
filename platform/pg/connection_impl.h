// The state of one Connection and the steps its statements are made of, shared by the files
// that implement it: connection.cpp (exchanges with the server, interruption and recovery) and
// statements.cpp (parameters and the prepared-statement cache). Internal to platform/pg.
//
// Thread safety: as Connection's: one statement at a time.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/connection.h"
#include "platform/pg/libpq_support.h"
#include "platform/pg/statement_cache.h"

namespace platform::pg {

// Takes the row results of a statement one by one; an error stops the delivery.
using ResultSink = std::function<Status(ResultPtr)>;

// The results of one exchange with the server (a statement, a script, or the commands of a
// pipeline up to its sync) as they are read.
struct Exchange {
  int pipelined = 1;                 // commands sent; above 1 they went in pipeline mode
  const ResultSink* sink = nullptr;  // where the last command's rows go
  // When set, each command's first result goes here (one slot a command), instead of the last
  // command's into `first`.
  std::vector<ResultPtr>* firsts = nullptr;
  int command = 0;  // the command whose results are being read
  ResultPtr first;  // the last command's first result, when there is no sink
  ResultPtr error;  // the first error, of command error_command
  int error_command = 0;
  Status sunk;  // the sink's first error
  bool done = false;

  bool pipeline() const { return pipelined > 1; }
};

// A change to the statement cache that waits for an interrupted statement's outcome.
struct CacheChange {
  enum Kind { kNone, kPrepare, kDeallocate };
  Kind kind = kNone;
  std::string sql;  // kPrepare: the statement prepared
};

struct Connection::Impl {
  // Takes over `c`, connected and in non-blocking mode.
  Impl(PGconn* c, asio::any_io_executor io, const Config& config);
  // Closes the connection; one left interrupted sends a cancel request first, from a cancel
  // thread.
  ~Impl();

  // Registers the socket with the reactor of `executor`'s io_context unless it is there already.
  // A readiness wait then completes on the loop that waits, without waking the thread of the
  // loop that opened the connection and handing the completion over (which cost a grant about
  // five context switches). The socket is released from the old reactor, not closed: two
  // epoll_ctl calls when a connection moves to another loop, none when it stays.
  // REQUIRES: no wait is pending on the socket (between statements).
  void MoveSocketTo(const asio::any_io_executor& executor);

  // Marks the connection broken and fails with `text`.
  Status Broken(std::string text);

  // Sends with `send` (PQsend* calls) and reads every result. With `pipelined` commands above 1,
  // `send` has queued them in pipeline mode, followed by a sync. Returns the first result of the
  // last command (or nullptr), or the first error; `failed_command` then tells which command
  // (0-based) it came from. With a `sink`, the last command runs in single-row mode and each of
  // its row results goes to the sink as it arrives instead; after the sink's first error the
  // remaining results are read and dropped, and that error is returned.
  //
  // When `ctx` ends first, returns at once (see Abandon): a statement not wholly sent breaks the
  // connection; one that the server has whole leaves it interrupted, for Recover.
  // With `firsts`, every command's first result is kept there instead (see Exchange).
  Awaitable<Result<ResultPtr>> Run(const context::Context::Ptr& ctx,
                                   const std::function<int(PGconn*)>& send, int pipelined = 1,
                                   int* failed_command = nullptr, const ResultSink* sink = nullptr,
                                   std::vector<ResultPtr>* firsts = nullptr);

  // Takes every result that has arrived for `exchange`. Fails, breaking the connection, when
  // the connection is lost or the server starts a COPY.
  Status ReadAvailable(Exchange& exchange);

  // The outcome of an exchange whose results are all in.
  Result<ResultPtr> Finish(Exchange& exchange, int* failed_command);

  // The caller stops waiting for a statement that the server has (or may have). Should the
  // connection be closed as it is, a cancel request goes to the server first. A statement that
  // was not wholly sent breaks the connection: the rest of it must never reach the server. One
  // that was (`exchange`) leaves the connection interrupted: Recover may cancel it and read its
  // results to make the connection idle again. Its rows no longer reach the caller's sink.
  std::unexpected<Error> Abandon(const context::Context::Ptr& ctx,
                                 std::optional<Exchange> exchange);

  // The statement part of Connection::Recover: cancels and drains an interrupted statement;
  // success leaves the connection idle, possibly inside a transaction.
  Awaitable<Status> Recover(const context::Context::Ptr& ctx);
  // Whether the server waits for the next statement of a transaction (or its end).
  bool InTransaction() const {
    auto status = PQtransactionStatus(conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  }
  // Whether the server waits for the next statement, inside a transaction or not.
  bool IdleAtTheServer() const {
    return PQtransactionStatus(conn) == PQTRANS_IDLE || InTransaction();
  }

  // Sends the cancel request from a cancel thread and waits until the server has taken it
  // (libpq returns once the server has signalled the statement's process) or `ctx` ends.
  Awaitable<bool> SendCancel(const context::Context::Ptr& ctx);

  // Brings the statement cache in line with what an interrupted exchange did at the server.
  void SettleCache(const Exchange& exchange);

  // Runs `sql` with parameters, through the statement cache when the mode asks for it. With a
  // `sink`, the statement's rows go there (see Run).
  // Connection::Pipeline: the statements unnamed in one pipeline; every first result.
  Awaitable<Result<std::vector<ResultPtr>>> RunPipeline(
      const context::Context::Ptr& ctx, std::span<const Connection::Pipelined> statements,
      int* failed_statement);
  Awaitable<Result<ResultPtr>> RunParams(const context::Context::Ptr& ctx,
                                         std::string_view sql_view, std::span<const Param> params,
                                         const ResultSink* sink = nullptr);

  PGconn* conn;
  asio::any_io_executor io;
  std::optional<Descriptor> socket;  // our duplicate of libpq's socket
  QueryExecMode exec_mode;
  StatementCache cache;
  bool broken = false;
  bool cancel_on_close = false;
  // The exchange of an interrupted statement, still at the server; Recover finishes it.
  std::optional<Exchange> unfinished;
  // What the interrupted statement may have changed in the statement cache.
  CacheChange cache_change;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point expires_at = std::chrono::steady_clock::time_point::max();
};

}  // namespace platform::pg
