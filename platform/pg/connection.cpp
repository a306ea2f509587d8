/*
 * Runs statements on one libpq connection as exchanges: send, flush, then read results as the
 * socket becomes readable, with the caller's context able to end the waits. The public statement
 * methods hand their arguments to Run, RunParams or RunPipeline and turn the outcome into rows or
 * a status. Three pieces of state decide what may happen next: `broken` ends the connection's use,
 * `unfinished` holds an exchange whose caller has left, and `cancel_on_close` makes the destructor
 * send a cancel request. Recover drains the unfinished exchange and rolls back an open
 * transaction, after which statements can run again.
 */
#include "platform/pg/connection.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "platform/pg/connect.h"
#include "platform/pg/connection_impl.h"
#include "platform/sync/event.h"
#include "platform/sync/wait_done.h"

namespace platform::pg {
namespace {

using context::CancellationBridge;
using context::Context;

// The error of a statement whose context ended while the server had it.
Error Interrupted(const Context::Ptr& ctx) {
  Error cause = ctx->Err().value_or(Error::Canceled());
  if (cause.Is(Error::Kind::kCanceled)) return cause.Wrap("statement interrupted");
  return Error("statement interrupted: " + cause.message(), Error::Kind::kTimeout);
}

}  // namespace

// The socket stays empty here: Open fills it before the first statement, and Run uses it without a
// check.
Connection::Impl::Impl(PGconn* c, asio::any_io_executor io, const Config& config)
    : conn(c),
      io(std::move(io)),
      exec_mode(config.exec_mode),
      cache(static_cast<size_t>(config.statement_cache_capacity)) {}

Connection::Impl::~Impl() {
  socket.reset();  // our duplicate of libpq's socket
  if (!cancel_on_close) {
    PQfinish(conn);
    return;
  }
  // The cancel object stands alone: the connection is closed at once and only the request,
  // which may have to wait for the server, is left to the cancel threads.
  PGcancel* cancel = PQgetCancel(conn);
  // The cancel object has to be taken before this call, since PQfinish frees the connection it is
  // made from.
  PQfinish(conn);
  if (cancel == nullptr) return;
  asio::post(CancelThreads(), [cancel] {
    char reason[256];
    PQcancel(cancel, reason, sizeof reason);
    PQfreeCancel(cancel);
  });
}

void Connection::Impl::MoveSocketTo(const asio::any_io_executor& executor) {
  auto& target = asio::query(executor, asio::execution::context);
  // Contexts are compared by address, not executors: two strands of one io_context differ as
  // executors but share a reactor, so no move is needed.
  if (&asio::query(socket->get_executor(), asio::execution::context) == &target) return;
  int fd = socket->release();
  socket.emplace(executor, fd);
}

Status Connection::Impl::Broken(std::string text) {
  broken = true;
  return Fail(std::move(text));
}

Awaitable<Result<ResultPtr>> Connection::Impl::Run(const Context::Ptr& ctx,
                                                   const std::function<int(PGconn*)>& send,
                                                   int pipelined, int* failed_command,
                                                   const ResultSink* sink,
                                                   std::vector<ResultPtr>* firsts) {
  // An unfinished exchange still has results to come, which the next statement would read as its
  // own.
  if (broken || unfinished) co_return Fail("connection is broken");
  if (auto err = ctx->Err()) {
    co_return Fail(Error("statement not sent: " + err->message(), Error::Kind::kTimeout));
  }
  // A send that libpq refuses, for instance over a bad argument, leaves the connection usable; it
  // counts as broken only when its status is no longer CONNECTION_OK.
  if (send(conn) != 1) {
    std::string text = OneLine(PQerrorMessage(conn));
    if (PQstatus(conn) != CONNECTION_OK) broken = true;
    co_return Fail(text);
  }
  Exchange exchange;
  exchange.pipelined = pipelined;
  exchange.sink = sink;
  exchange.firsts = firsts;
  // Single-row mode must be chosen before the command's first result is read: now for a lone
  // command, after the previous command's results inside a pipeline. When libpq refuses it,
  // the rows still reach the sink, all in one result.
  if (sink != nullptr && !exchange.pipeline()) PQsetSingleRowMode(conn);
  auto executor = co_await asio::this_coro::executor;
  MoveSocketTo(executor);
  CancellationBridge bridge(ctx, executor);
  bool sent_at_once = true;
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) co_return std::unexpected(Broken(OneLine(PQerrorMessage(conn))).error());
    sent_at_once = false;
    if (!co_await WaitReady(*socket, Descriptor::wait_write, ctx, bridge)) {
      co_return Abandon(ctx, std::nullopt);
    }
  }
  // A statement sent in one write has no reply yet: wait for it before reading, which saves a
  // read that would find nothing (one system call a statement). The reply's arrival is an
  // edge that only this loop's reactor sees, and the wait is queued before this thread can
  // poll again. After write waits a reply may have begun while the read side was not
  // watched, so the loop reads first then.
  bool wait_first = sent_at_once;
  while (true) {
    if (!wait_first) {
      if (auto read = ReadAvailable(exchange); !read) co_return std::unexpected(read.error());
      if (exchange.done) break;
    }
    wait_first = false;
    if (!co_await WaitReady(*socket, Descriptor::wait_read, ctx, bridge)) {
      co_return Abandon(ctx, std::move(exchange));
    }
  }
  co_return Finish(exchange, failed_command);
}

// PQgetResult is called only while PQisBusy is false, so it does not block; a partial result stays
// inside libpq until more input comes. A null result ends one command. For two pipelined commands
// that succeed with one result each, the sequence is result, null (command becomes 1), result,
// null (command becomes 2), sync, done. For a lone command it is result, null, done.
Status Connection::Impl::ReadAvailable(Exchange& exchange) {
  if (PQconsumeInput(conn) == 0) return Broken(OneLine(PQerrorMessage(conn)));
  const int last = exchange.pipelined - 1;
  while (!exchange.done && !PQisBusy(conn)) {
    ResultPtr res(PQgetResult(conn));
    if (!res) {
      // Outside a pipeline the exchange is over; inside, the next command's results follow.
      exchange.done = !exchange.pipeline();
      ++exchange.command;
      if (exchange.sink != nullptr && exchange.pipeline() && exchange.command == last) {
        PQsetSingleRowMode(conn);
      }
      continue;
    }
    switch (PQresultStatus(res.get())) {
      case PGRES_FATAL_ERROR:
        if (IsFatal(res.get())) broken = true;
        if (!exchange.error) {
          exchange.error = std::move(res);
          exchange.error_command = exchange.command;
        }
        break;
      case PGRES_PIPELINE_SYNC:
        exchange.done = true;
        break;
      case PGRES_PIPELINE_ABORTED:  // skipped after an earlier command's error
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        return Broken("COPY is not supported");
      default:
        if (exchange.firsts != nullptr) {
          auto& slot = (*exchange.firsts)[static_cast<size_t>(exchange.command)];
          if (!slot) slot = std::move(res);
          break;
        }
        // With two pipelined commands, command 0's result is dropped here and only command 1's
        // reaches the sink or `first`.
        if (exchange.command != last) break;
        if (exchange.sink == nullptr) {
          if (!exchange.first) exchange.first = std::move(res);
        } else if (exchange.sunk) {
          exchange.sunk = (*exchange.sink)(std::move(res));
        }
    }
  }
  return {};
}

// Runs once the results are all read, because PQexitPipelineMode fails while some are pending. A
// server error takes precedence over the sink's error, and neither marks the connection as broken
// at this point.
Result<ResultPtr> Connection::Impl::Finish(Exchange& exchange, int* failed_command) {
  if (exchange.pipeline() && PQexitPipelineMode(conn) != 1) broken = true;
  if (PQstatus(conn) != CONNECTION_OK) broken = true;
  if (exchange.error) {
    if (failed_command != nullptr) *failed_command = exchange.error_command;
    return Fail(ErrorFromResult(exchange.error.get(), conn));
  }
  if (!exchange.sunk) return std::unexpected(exchange.sunk.error());
  return std::move(exchange.first);
}

std::unexpected<Error> Connection::Impl::Abandon(const Context::Ptr& ctx,
                                                 std::optional<Exchange> exchange) {
  cancel_on_close = true;
  if (exchange) {
    // Both pointers lead to objects that belong to the callers, which may be gone by the time
    // Recover reads the remaining results into this exchange.
    exchange->sink = nullptr;
    exchange->firsts = nullptr;
    unfinished = std::move(exchange);
  } else {
    broken = true;
  }
  return std::unexpected(Interrupted(ctx));
}

// The order matters: the cancel request is confirmed first, since one still under way could hit a
// later statement; then the results are drained, the cache is settled and the server's idle state
// is checked.
Awaitable<Status> Connection::Impl::Recover(const Context::Ptr& ctx) {
  if (!unfinished) co_return Status();
  auto give_up = [this](std::string why) -> std::unexpected<Error> {
    // With `unfinished` gone and `broken` set, NeedsRecovery turns false, so the connection does
    // not ask for another try. `cancel_on_close` stays set, so closing still sends a cancel
    // request.
    broken = true;
    unfinished.reset();
    cache_change = {};
    return Fail("interrupted statement not recovered: " + std::move(why));
  };
  if (!co_await SendCancel(ctx)) co_return give_up("cancel request not confirmed");
  auto executor = co_await asio::this_coro::executor;
  MoveSocketTo(executor);
  CancellationBridge bridge(ctx, executor);
  while (true) {
    if (auto read = ReadAvailable(*unfinished); !read) co_return give_up(read.error().message());
    if (unfinished->done) break;
    if (!co_await WaitReady(*socket, Descriptor::wait_read, ctx, bridge)) {
      co_return give_up("the server did not finish in time");
    }
  }
  Exchange exchange = std::move(*unfinished);
  unfinished.reset();
  (void)Finish(exchange, nullptr);  // the statement's own outcome: nobody waits for it now
  SettleCache(exchange);
  if (broken || !IdleAtTheServer()) co_return give_up("not idle");
  cancel_on_close = false;
  co_return Status();
}

Awaitable<bool> Connection::Impl::SendCancel(const Context::Ptr& ctx) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) co_return false;
  // Shared by both sides: when `ctx` ends first, this coroutine returns while the helper thread
  // may still be in PQcancel and will write here later.
  struct Outcome {
    sync::Event done;
    std::atomic<bool> sent{false};
  };
  auto outcome = std::make_shared<Outcome>();
  asio::post(CancelThreads(), [cancel, outcome] {
    char reason[256];
    // `sent` is stored before the event is set, so a waiter woken by the event reads the final
    // value.
    outcome->sent = PQcancel(cancel, reason, sizeof reason) == 1;
    PQfreeCancel(cancel);
    outcome->done.Set();
  });
  co_await sync::WaitSetOrDone(ctx, std::shared_ptr<sync::Event>(outcome, &outcome->done));
  co_return !ctx->Done() && outcome->sent;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(const Config& config,
                                                                asio::any_io_executor io,
                                                                Context::Ptr ctx) {
  auto connected = co_await Connect(config, io, ctx);
  if (!connected) co_return std::unexpected(connected.error());
  PGconn* raw = connected->conn.get();
  int watched = ::dup(PQsocket(raw));
  if (watched < 0) co_return Fail(ConnectError(raw, "no socket"));
  // From here Impl owns the PGconn and `raw` stays valid through it; before this line a failure
  // closes it through `connected`.
  auto impl = std::make_unique<Impl>(connected->conn.release(), io, config);
  impl->socket.emplace(io, watched);
  impl->opened_at = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> conn(new Connection(std::move(impl)));
  // Rows are read from the server's text output, whose timestamps Row parses in the ISO style.
  // Only a server configured otherwise costs the extra statement; a DateStyle that the string
  // asks for is left alone.
  const char* date_style = PQparameterStatus(raw, "DateStyle");
  // A server that reports "ISO, MDY" passes; "German, DMY", or no report at all, leads to the SET
  // statement.
  if ((date_style == nullptr || !std::string_view(date_style).starts_with("ISO")) &&
      !config.SetsRuntimeParam("DateStyle")) {
    // Runs under the host's time-out, not a new one: with 10 s allowed and 7 s spent on
    // connecting, 3 s are left.
    auto set = co_await conn->Exec(connected->ctx, "SET DateStyle = ISO");
    if (!set) co_return std::unexpected(set.error().Wrap("set DateStyle"));
  }
  co_return conn;
}

Awaitable<Status> Connection::Exec(const Context::Ptr& ctx, std::string_view sql_view) {
  // The copy gives PQsendQuery the terminating NUL that a string_view need not have, and it lives
  // until Run is done.
  std::string sql(sql_view);
  auto result = co_await impl_->Run(ctx, [&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
  if (!result) co_return std::unexpected(result.error());
  co_return Status();
}

Awaitable<Status> Connection::ExecParams(const Context::Ptr& ctx, std::string_view sql,
                                         std::span<const Param> params) {
  auto result = co_await impl_->RunParams(ctx, sql, params);
  if (!result) co_return std::unexpected(result.error());
  co_return Status();
}

Awaitable<Result<std::optional<Row>>> Connection::QueryRow(const Context::Ptr& ctx,
                                                           std::string_view sql,
                                                           std::span<const Param> params) {
  auto result = co_await impl_->RunParams(ctx, sql, params);
  if (!result) co_return std::unexpected(result.error());
  ResultPtr res = std::move(*result);
  // A statement without a row set, such as a plain UPDATE, gives PGRES_COMMAND_OK and so nullopt,
  // not an error.
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) == 0) {
    co_return std::optional<Row>();
  }
  std::shared_ptr<const PGresult> shared(res.release(), ResultDeleter());
  co_return std::optional<Row>(Row(std::move(shared), 0));
}

Awaitable<Result<std::vector<std::optional<Row>>>> Connection::Pipeline(
    const Context::Ptr& ctx, std::span<const Pipelined> statements, int* failed_statement) {
  auto results = co_await impl_->RunPipeline(ctx, statements, failed_statement);
  if (!results) co_return std::unexpected(results.error());
  std::vector<std::optional<Row>> rows;
  rows.reserve(results->size());
  for (ResultPtr& res : *results) {
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) == 0) {
      // An empty entry keeps the positions in step: an UPDATE followed by a one-row SELECT gives
      // nullopt, then the row.
      rows.emplace_back();
      continue;
    }
    std::shared_ptr<const PGresult> shared(res.release(), ResultDeleter());
    rows.emplace_back(Row(std::move(shared), 0));
  }
  co_return rows;
}

Awaitable<Status> Connection::Query(const Context::Ptr& ctx, std::string_view sql,
                                    std::span<const Param> params, const RowHandler& on_row) {
  // In single-row mode each row comes as its own PGRES_SINGLE_TUPLE, and a PGRES_TUPLES_OK without
  // rows ends them. When libpq refused that mode, one PGRES_TUPLES_OK holds all the rows, and the
  // loop below walks through them.
  const ResultSink sink = [&on_row](ResultPtr res) -> Status {
    if (PQresultStatus(res.get()) != PGRES_SINGLE_TUPLE &&
        PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      return {};
    }
    const int rows = PQntuples(res.get());
    if (rows == 0) return {};
    std::shared_ptr<const PGresult> shared(res.release(), ResultDeleter());
    for (int i = 0; i < rows; ++i) {
      if (auto handled = on_row(Row(shared, i)); !handled) return handled;
    }
    return {};
  };
  auto result = co_await impl_->RunParams(ctx, sql, params, &sink);
  if (!result) co_return std::unexpected(result.error());
  co_return Status();
}

Awaitable<Status> Connection::Recover(const Context::Ptr& ctx) {
  // Draining comes first: Run refuses the ROLLBACK while an exchange is unfinished, and whether a
  // transaction is open is known only once the server is idle.
  if (auto drained = co_await impl_->Recover(ctx); !drained) co_return drained;
  if (!impl_->InTransaction()) co_return Status();
  // Nothing of a transaction its holder left stays, and the locks it took go with it.
  auto rolled_back = co_await Exec(ctx, "ROLLBACK");
  if (!rolled_back || !Reusable()) {
    impl_->broken = true;
    co_return Fail("open transaction not rolled back" +
                   (rolled_back ? std::string() : ": " + rolled_back.error().message()));
  }
  co_return Status();
}

bool Connection::Reusable() const {
  return !impl_->broken && !impl_->unfinished && PQstatus(impl_->conn) == CONNECTION_OK &&
         PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

bool Connection::interrupted() const { return impl_->unfinished.has_value(); }

// A transaction that an error has aborted counts as well, since InTransaction includes
// PQTRANS_INERROR; the ROLLBACK in Recover ends either kind.
bool Connection::NeedsRecovery() const {
  return interrupted() ||
         (!impl_->broken && PQstatus(impl_->conn) == CONNECTION_OK && impl_->InTransaction());
}

bool Connection::broken() const { return impl_->broken; }
std::chrono::steady_clock::time_point Connection::opened_at() const { return impl_->opened_at; }
std::chrono::steady_clock::time_point Connection::expires_at() const { return impl_->expires_at; }
// Only stored: nothing here closes the connection when the time comes, and until this is called
// the value is the clock's maximum.
void Connection::set_expires_at(std::chrono::steady_clock::time_point when) {
  impl_->expires_at = when;
}

}  // namespace platform::pg
