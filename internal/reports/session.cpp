/*
 * Runs one tool's work on an event loop in the calling thread and turns the outcome into an exit
 * status. RunWithConnection blocks in io.run() while RunOnPool opens the pool, lends one
 * connection to the work and closes the pool again. Both share one context, which a signal
 * cancels. The transaction calls are for the work itself to make, on the connection it was lent.
 */
#include "internal/reports/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "internal/db/pool.h"
#include "internal/reports/output.h"
#include "platform/text/dotenv.h"

namespace reports {

namespace {

using platform::Awaitable;
using platform::Status;
using platform::context::Context;

Awaitable<int> RunOnPool(std::string tool, std::string url, ToolWork work, Context::Ptr ctx) {
  auto pool = co_await db::NewPool(ctx, url);
  if (!pool) {
    PrintError(tool, "db connect: " + pool.error().message());
    co_return 1;
  }
  // The inner block gives the connection back before the pool is closed below. A failed acquire
  // still reaches Close, with the status left at 1.
  int status = 1;
  {
    auto lease = co_await (*pool)->Acquire(ctx);
    if (!lease) {
      PrintError(tool, "db connect: " + lease.error().message());
    } else {
      status = co_await work(ctx, **lease);
    }
  }
  co_await (*pool)->Close();
  co_return status;
}

}  // namespace

std::optional<std::string> DatabaseUrlFromEnvironment() {
  platform::text::LoadDotenv(".env");
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

int RunWithConnection(std::string_view tool, const std::string& url, ToolWork work) {
  boost::asio::io_context io(1);
  auto ctx = Context::WithCancel(Context::Background());
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([ctx](const boost::system::error_code& ec, int) {
    if (!ec) ctx->Cancel();
  });

  int status = 1;
  boost::asio::co_spawn(io, RunOnPool(std::string(tool), url, std::move(work), ctx),
                        [&](std::exception_ptr failure, int result) {
                          // An exception out of the work becomes status 1 and is not printed here.
                          status = failure ? 1 : result;
                          boost::system::error_code ignored;
                          signals.cancel(ignored);
                          io.stop();  // the pool's timers, should the work have thrown
                        });
  io.run();
  return status;
}

// Under REPEATABLE READ the server fixes the snapshot at the first query, not at BEGIN itself.
Awaitable<Status> BeginSnapshot(const Context::Ptr& ctx, platform::pg::Connection& conn) {
  co_return co_await conn.Exec(ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

Awaitable<Status> BeginWrite(const Context::Ptr& ctx, platform::pg::Connection& conn) {
  co_return co_await conn.Exec(ctx, "BEGIN");
}

Awaitable<Status> Commit(const Context::Ptr& ctx, platform::pg::Connection& conn) {
  co_return co_await conn.Exec(ctx, "COMMIT");
}

}  // namespace reports
