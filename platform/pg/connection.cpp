#include "platform/pg/connection.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/pg/errors.h"
#include "platform/pg/host_list.h"
#include "platform/pg/statement_cache.h"
#include "platform/sync/event.h"

namespace platform::pg {
namespace {

using context::CancellationBridge;
using context::Context;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::chrono::minutes kDefaultConnectTimeout{2};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
// Takes the row results of a statement one by one; an error stops the delivery.
using ResultSink = std::function<Status(ResultPtr)>;

// libpq calls that may block run here, never on an io_context thread: the cancel request (the
// only form libpq 15 has blocks) and the connection steps, which may resolve host names and do
// the TLS handshake's computations. Deliberately never destroyed: a cancel still in flight at
// exit must not hold the exit up.
asio::thread_pool& HelperThreads() {
  static auto* threads = new asio::thread_pool(2);
  return *threads;
}

// Cancel requests run here, apart from the connection steps: libpq 15's cancel blocks until the
// server closes its end, so a server host that hangs would otherwise hold up every new
// connection, to other hosts too. Never destroyed, for the same reason as HelperThreads.
asio::thread_pool& CancelThreads() {
  static auto* threads = new asio::thread_pool(2);
  return *threads;
}

// Runs `fn` on a helper thread; the caller resumes on its own executor.
template <class Fn>
Awaitable<std::invoke_result_t<Fn>> OffLoop(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  co_return co_await asio::co_spawn(
      HelperThreads().get_executor(), [fn = std::move(fn)]() -> Awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

// libpq's multi-line messages as one line.
std::string OneLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

Error ErrorFromResult(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (message == nullptr || state == nullptr) {
    // Produced by libpq itself (a lost connection, for example): no SQLSTATE.
    std::string text = OneLine(PQresultErrorMessage(res));
    if (text.empty()) text = OneLine(PQerrorMessage(conn));
    return Error(text.empty() ? "unknown libpq error" : text);
  }
  return Error(std::string(severity ? severity : "ERROR") + ": " + message + " (SQLSTATE " + state +
               ")");
}

bool IsFatal(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return false;
  std::string_view s = severity;
  return s == "FATAL" || s == "PANIC";
}

// Waits until `socket` is ready for `what`. False when `ctx` ended first (or was already done).
Awaitable<bool> WaitReady(Descriptor& socket, Descriptor::wait_type what, const Context::Ptr& ctx,
                          CancellationBridge& bridge) {
  if (ctx->Done()) co_return false;
  co_await socket.async_wait(
      what, asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ctx->Done();
}

// The error of a statement whose context ended while the server had it.
Error Interrupted(const Context::Ptr& ctx) {
  Error cause = ctx->Err().value_or(Error::Canceled());
  if (cause.Is(Error::Kind::kCanceled)) return cause.Wrap("statement interrupted");
  return Error("statement interrupted: " + cause.message(), Error::Kind::kTimeout);
}

// Owned copies of the parameters, NUL-terminated as libpq needs them.
struct ParamValues {
  explicit ParamValues(std::span<const Param> params) {
    storage.reserve(params.size());
    for (const Param& p : params) storage.emplace_back(p.value_or(""));
    for (size_t i = 0; i < params.size(); ++i) {
      pointers.push_back(params[i] ? storage[i].c_str() : nullptr);
    }
  }
  int count() const { return static_cast<int>(pointers.size()); }
  const char* const* values() const { return pointers.empty() ? nullptr : pointers.data(); }
  std::vector<std::string> storage;
  std::vector<const char*> pointers;
};

// Values travel NUL-terminated, so a text holding a NUL would reach the server cut short at it
// (and a text value cannot hold one at all): such a statement fails before anything is sent,
// the way the server fails a value it cannot accept, and the connection stays usable.
Status RefuseNul(std::span<const Param> params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string_view::npos) {
      return Fail("pg: parameter $" + std::to_string(i + 1) + " holds a NUL byte");
    }
  }
  return {};
}

// The results of one exchange with the server (a statement, a script, or the commands of a
// pipeline up to its sync) as they are read.
struct Exchange {
  int pipelined = 1;                 // commands sent; above 1 they went in pipeline mode
  const ResultSink* sink = nullptr;  // where the last command's rows go
  int command = 0;                   // the command whose results are being read
  ResultPtr first;                   // the last command's first result, when there is no sink
  ResultPtr error;                   // the first error, of command error_command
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

}  // namespace

struct Connection::Impl {
  Impl(PGconn* c, asio::any_io_executor io, const Config& config)
      : conn(c),
        io(std::move(io)),
        exec_mode(config.exec_mode),
        cache(static_cast<size_t>(config.statement_cache_capacity)) {}

  ~Impl() {
    socket.reset();  // our duplicate of libpq's socket
    if (!cancel_on_close) {
      PQfinish(conn);
      return;
    }
    // The cancel object stands alone: the connection is closed at once and only the request,
    // which may have to wait for the server, is left to the cancel threads.
    PGcancel* cancel = PQgetCancel(conn);
    PQfinish(conn);
    if (cancel == nullptr) return;
    asio::post(CancelThreads(), [cancel] {
      char reason[256];
      PQcancel(cancel, reason, sizeof reason);
      PQfreeCancel(cancel);
    });
  }

  std::string ConnectError(std::string_view reason) const {
    const char* user = PQuser(conn);
    const char* db = PQdb(conn);
    return "failed to connect (user \"" + std::string(user ? user : "") + "\", database \"" +
           std::string(db ? db : "") + "\"): " + std::string(reason);
  }

  // Registers the socket with the reactor of `executor`'s io_context unless it is there already.
  // A readiness wait then completes on the loop that waits, without waking the thread of the
  // loop that opened the connection and handing the completion over (which cost a grant about
  // five context switches). The socket is released from the old reactor, not closed: two
  // epoll_ctl calls when a connection moves to another loop, none when it stays.
  // REQUIRES: no wait is pending on the socket (between statements).
  void MoveSocketTo(const asio::any_io_executor& executor) {
    auto& target = asio::query(executor, asio::execution::context);
    if (&asio::query(socket->get_executor(), asio::execution::context) == &target) return;
    int fd = socket->release();
    socket.emplace(executor, fd);
  }

  Status Broken(std::string text) {
    broken = true;
    return Fail(std::move(text));
  }

  // Sends with `send` (PQsend* calls) and reads every result. With `pipelined` commands above 1,
  // `send` has queued them in pipeline mode, followed by a sync. Returns the first result of the
  // last command (or nullptr), or the first error; `failed_command` then tells which command
  // (0-based) it came from. With a `sink`, the last command runs in single-row mode and each of
  // its row results goes to the sink as it arrives instead; after the sink's first error the
  // remaining results are read and dropped, and that error is returned.
  //
  // When `ctx` ends first, returns at once (see Abandon): a statement not wholly sent breaks the
  // connection; one that the server has whole leaves it interrupted, for Recover.
  Awaitable<Result<ResultPtr>> Run(const Context::Ptr& ctx, const std::function<int(PGconn*)>& send,
                                   int pipelined = 1, int* failed_command = nullptr,
                                   const ResultSink* sink = nullptr) {
    if (broken || unfinished) co_return Fail("connection is broken");
    if (auto err = ctx->Err()) {
      co_return Fail(Error("statement not sent: " + err->message(), Error::Kind::kTimeout));
    }
    if (send(conn) != 1) {
      std::string text = OneLine(PQerrorMessage(conn));
      if (PQstatus(conn) != CONNECTION_OK) broken = true;
      co_return Fail(text);
    }
    Exchange exchange;
    exchange.pipelined = pipelined;
    exchange.sink = sink;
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

  // Takes every result that has arrived for `exchange`. Fails, breaking the connection, when
  // the connection is lost or the server starts a COPY.
  Status ReadAvailable(Exchange& exchange) {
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

  // The outcome of an exchange whose results are all in.
  Result<ResultPtr> Finish(Exchange& exchange, int* failed_command) {
    if (exchange.pipeline() && PQexitPipelineMode(conn) != 1) broken = true;
    if (PQstatus(conn) != CONNECTION_OK) broken = true;
    if (exchange.error) {
      if (failed_command != nullptr) *failed_command = exchange.error_command;
      return Fail(ErrorFromResult(exchange.error.get(), conn));
    }
    if (!exchange.sunk) return std::unexpected(exchange.sunk.error());
    return std::move(exchange.first);
  }

  // The caller stops waiting for a statement that the server has (or may have). Should the
  // connection be closed as it is, a cancel request goes to the server first. A statement that
  // was not wholly sent breaks the connection: the rest of it must never reach the server. One
  // that was (`exchange`) leaves the connection interrupted: Recover may cancel it and read its
  // results to make the connection idle again. Its rows no longer reach the caller's sink.
  std::unexpected<Error> Abandon(const Context::Ptr& ctx, std::optional<Exchange> exchange) {
    cancel_on_close = true;
    if (exchange) {
      exchange->sink = nullptr;
      unfinished = std::move(exchange);
    } else {
      broken = true;
    }
    return std::unexpected(Interrupted(ctx));
  }

  // See Connection::Recover.
  Awaitable<Status> Recover(const Context::Ptr& ctx) {
    if (!unfinished) co_return Status();
    auto give_up = [this](std::string why) -> std::unexpected<Error> {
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
    if (broken || PQtransactionStatus(conn) != PQTRANS_IDLE) co_return give_up("not idle");
    cancel_on_close = false;
    co_return Status();
  }

  // Sends the cancel request from a cancel thread and waits until the server has taken it
  // (libpq returns once the server has signalled the statement's process) or `ctx` ends.
  Awaitable<bool> SendCancel(const Context::Ptr& ctx) {
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) co_return false;
    struct Outcome {
      sync::Event done;
      std::atomic<bool> sent{false};
    };
    auto outcome = std::make_shared<Outcome>();
    asio::post(CancelThreads(), [cancel, outcome] {
      char reason[256];
      outcome->sent = PQcancel(cancel, reason, sizeof reason) == 1;
      PQfreeCancel(cancel);
      outcome->done.Set();
    });
    {
      auto subscription = ctx->OnDone([outcome] { outcome->done.Set(); });
      co_await outcome->done.Wait();
    }
    co_return !ctx->Done() && outcome->sent;
  }

  // Brings the statement cache in line with what an interrupted exchange did at the server.
  void SettleCache(const Exchange& exchange) {
    switch (cache_change.kind) {
      case CacheChange::kNone:
        break;
      case CacheChange::kPrepare:
        // The prepare is the first command of its pipeline; it failed only with that command.
        if (exchange.error && exchange.error_command == 0) cache.Remove(cache_change.sql);
        break;
      case CacheChange::kDeallocate:
        if (!exchange.error) cache.RemoveOldest();
        break;
    }
    cache_change = {};
  }

  // Runs `sql` with parameters, through the statement cache when the mode asks for it. With a
  // `sink`, the statement's rows go there (see Run).
  Awaitable<Result<ResultPtr>> RunParams(const Context::Ptr& ctx, std::string_view sql_view,
                                         std::span<const Param> params,
                                         const ResultSink* sink = nullptr) {
    if (auto refused = RefuseNul(params); !refused) co_return std::unexpected(refused.error());
    ParamValues values(params);
    std::string sql(sql_view);
    if (exec_mode != QueryExecMode::kCacheStatement || cache.capacity() == 0) {
      co_return co_await Run(
          ctx,
          [&](PGconn* c) {
            return PQsendQueryParams(c, sql.c_str(), values.count(), nullptr, values.values(),
                                     nullptr, nullptr, 0);
          },
          1, nullptr, sink);
    }
    const std::string* name = cache.Find(sql);
    if (name == nullptr) {
      if (cache.full()) {
        // Forgotten only once the server has let it go, so that none is left behind there.
        std::string deallocate = "DEALLOCATE " + cache.OldestName();
        auto freed =
            co_await Run(ctx, [&](PGconn* c) { return PQsendQuery(c, deallocate.c_str()); });
        if (!freed) {
          if (unfinished) cache_change = {CacheChange::kDeallocate, {}};
          co_return std::unexpected(freed.error());
        }
        cache.RemoveOldest();
      }
      // Parse travels with the first Bind/Execute: one round trip, as for a cached statement.
      std::string new_name;
      int failed_command = 0;
      auto result = co_await Run(
          ctx,
          [&](PGconn* c) {
            new_name = cache.Add(sql);
            return PQenterPipelineMode(c) == 1 &&
                           PQsendPrepare(c, new_name.c_str(), sql.c_str(), values.count(),
                                         nullptr) == 1 &&
                           PQsendQueryPrepared(c, new_name.c_str(), values.count(), values.values(),
                                               nullptr, nullptr, 0) == 1 &&
                           PQpipelineSync(c) == 1
                       ? 1
                       : 0;
          },
          2, &failed_command, sink);
      if (!result && unfinished) {
        // Whether the server prepared it is known once Recover has read the results.
        cache_change = {CacheChange::kPrepare, sql};
        co_return result;
      }
      if (!result && (new_name.empty() || failed_command == 0 || broken)) cache.Remove(sql);
      if (!result && PQpipelineStatus(conn) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn) != 1) {
        broken = true;
      }
      co_return result;
    }
    std::string statement = *name;
    auto result = co_await Run(
        ctx,
        [&](PGconn* c) {
          return PQsendQueryPrepared(c, statement.c_str(), values.count(), values.values(), nullptr,
                                     nullptr, 0);
        },
        1, nullptr, sink);
    if (!result) {
      // The server dropped or can no longer use the statement: prepare it afresh next time.
      std::string state = SqlState(result.error());
      if (state == "26000" || state == "0A000") cache.Remove(sql);
    }
    co_return result;
  }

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

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(const Config& config,
                                                                asio::any_io_executor io,
                                                                Context::Ptr ctx) {
  if (auto err = ctx->Err()) co_return Fail(*err);
  HostAttempts hosts(config.ConnectParams());
  auto executor = co_await asio::this_coro::executor;
  auto timeout = config.connect_timeout.count() > 0
                     ? std::chrono::duration_cast<context::Clock::duration>(config.connect_timeout)
                     : std::chrono::duration_cast<context::Clock::duration>(kDefaultConnectTimeout);
  // The time-out bounds the attempt on each host, as libpq's own connect_timeout does: a host
  // that accepts the connection and never answers is given up, and the attempt starts afresh
  // with the hosts after it.
  std::unique_ptr<Impl> impl;
  PGconn* raw = nullptr;
  std::shared_ptr<Context> connect_ctx;
  std::unique_ptr<CancellationBridge> bridge;
  for (bool connected = false; !connected;) {
    KeyValues params = hosts.Params();
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    raw = co_await OffLoop([&] { return PQconnectStartParams(keys.data(), values.data(), 0); });
    if (raw == nullptr) co_return Fail("failed to connect: out of memory");
    impl = std::make_unique<Impl>(raw, io, config);
    if (PQstatus(raw) == CONNECTION_BAD) {
      co_return Fail(impl->ConnectError(OneLine(PQerrorMessage(raw))));
    }
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);

    std::string attempt;
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    bool timed_out = false;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) {
        co_return Fail(impl->ConnectError(OneLine(PQerrorMessage(raw))));
      }
      if (std::string now = AttemptKey(raw); now != attempt || !connect_ctx) {
        attempt = std::move(now);
        bridge.reset();
        connect_ctx = Context::WithTimeout(ctx, timeout, executor);
        bridge = std::make_unique<CancellationBridge>(connect_ctx, executor);
      }
      // The socket may change between polls (another host, a retry without TLS): watch the
      // current one each time.
      int fd = PQsocket(raw);
      int watched = fd < 0 ? -1 : ::dup(fd);
      if (watched < 0) co_return Fail(impl->ConnectError("no socket"));
      Descriptor socket(io, watched);
      auto what = status == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
      if (!co_await WaitReady(socket, what, connect_ctx, *bridge)) {
        if (auto err = ctx->Err()) co_return Fail(*err);
        timed_out = true;
        break;
      }
      status = co_await OffLoop([raw] { return PQconnectPoll(raw); });
    }
    if (!timed_out) {
      connected = true;
      continue;
    }
    if (!hosts.PassOver(raw)) {
      co_return Fail(impl->ConnectError(
          "timed out after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s"));
    }
    connect_ctx.reset();
  }
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return Fail(impl->ConnectError(OneLine(PQerrorMessage(raw))));
  }
  int watched = ::dup(PQsocket(raw));
  if (watched < 0) co_return Fail(impl->ConnectError("no socket"));
  impl->socket.emplace(io, watched);
  impl->opened_at = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> conn(new Connection(std::move(impl)));
  // Rows are read from the server's text output, whose timestamps Row parses in the ISO style.
  // Only a server configured otherwise costs the extra statement; a DateStyle that the string
  // asks for is left alone.
  const char* date_style = PQparameterStatus(raw, "DateStyle");
  if ((date_style == nullptr || !std::string_view(date_style).starts_with("ISO")) &&
      !config.SetsRuntimeParam("DateStyle")) {
    auto set = co_await conn->Exec(connect_ctx, "SET DateStyle = ISO");
    if (!set) co_return std::unexpected(set.error().Wrap("set DateStyle"));
  }
  co_return conn;
}

Awaitable<Status> Connection::Exec(const Context::Ptr& ctx, std::string_view sql_view) {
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
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) == 0) {
    co_return std::optional<Row>();
  }
  std::shared_ptr<const PGresult> shared(res.release(), ResultDeleter());
  co_return std::optional<Row>(Row(std::move(shared), 0));
}

Awaitable<Status> Connection::Query(const Context::Ptr& ctx, std::string_view sql,
                                    std::span<const Param> params, const RowHandler& on_row) {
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
  co_return co_await impl_->Recover(ctx);
}

bool Connection::Reusable() const {
  return !impl_->broken && !impl_->unfinished && PQstatus(impl_->conn) == CONNECTION_OK &&
         PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

bool Connection::interrupted() const { return impl_->unfinished.has_value(); }

bool Connection::broken() const { return impl_->broken; }
std::chrono::steady_clock::time_point Connection::opened_at() const { return impl_->opened_at; }
std::chrono::steady_clock::time_point Connection::expires_at() const { return impl_->expires_at; }
void Connection::set_expires_at(std::chrono::steady_clock::time_point when) {
  impl_->expires_at = when;
}

}  // namespace platform::pg
