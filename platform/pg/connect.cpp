/*
 * Opens a libpq connection step by step from a coroutine: a start call, then polls that alternate
 * with waits for the socket, until libpq reports success or failure. The outer loop makes one
 * libpq attempt a round and the inner loop polls it. A time-out can make the outer loop start
 * again with a new PGconn, while an error reported by libpq ends the whole call.
 */
#include "platform/pg/connect.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <vector>

#include "platform/pg/host_list.h"
#include "platform/pg/libpq_support.h"

namespace platform::pg {
namespace {

using context::CancellationBridge;
using context::Context;

constexpr std::chrono::minutes kDefaultConnectTimeout{2};

}  // namespace

std::string ConnectError(const PGconn* conn, std::string_view reason) {
  const char* user = PQuser(conn);
  const char* db = PQdb(conn);
  return "failed to connect (user \"" + std::string(user ? user : "") + "\", database \"" +
         std::string(db ? db : "") + "\"): " + std::string(reason);
}

Awaitable<Result<Connected>> Connect(const Config& config, asio::any_io_executor io,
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
  PgConnPtr conn;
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
    conn.reset(
        co_await OffLoop([&] { return PQconnectStartParams(keys.data(), values.data(), 0); }));
    PGconn* raw = conn.get();
    if (raw == nullptr) co_return Fail("failed to connect: out of memory");
    if (PQstatus(raw) == CONNECTION_BAD) {
      co_return Fail(ConnectError(raw, OneLine(PQerrorMessage(raw))));
    }
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);

    std::string attempt;
    // libpq asks its caller to begin as if the last poll had said "writing", so the first wait is
    // for writability.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    bool timed_out = false;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) {
        co_return Fail(ConnectError(raw, OneLine(PQerrorMessage(raw))));
      }
      // A changed key means a new attempt inside libpq, which gets a full time-out of its own;
      // polls under an unchanged key share what is left of the current one.
      if (std::string now = AttemptKey(raw); now != attempt || !connect_ctx) {
        attempt = std::move(now);
        bridge.reset();
        connect_ctx = Context::WithTimeout(ctx, timeout, executor);
        bridge = std::make_unique<CancellationBridge>(connect_ctx, executor);
      }
      // The socket may change between polls (another host, a retry without TLS): watch the
      // current one each time.
      int fd = PQsocket(raw);
      // The descriptor closes what it holds when the iteration ends, so it gets a duplicate and
      // libpq's own socket stays open.
      int watched = fd < 0 ? -1 : ::dup(fd);
      if (watched < 0) co_return Fail(ConnectError(raw, "no socket"));
      Descriptor socket(io, watched);
      auto what = status == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
      if (!co_await WaitReady(socket, what, connect_ctx, *bridge)) {
        // The caller's context is asked first: if it has ended, its error is returned and no
        // further host is tried.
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
      co_return Fail(ConnectError(
          raw,
          "timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
              "s"));
    }
    // Without a context the next round's first pass builds a new one, even if its key equals the
    // empty initial `attempt`.
    connect_ctx.reset();
  }
  // After this PQflush returns instead of blocking while the socket is full, which the send loop
  // in Run relies on.
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return Fail(ConnectError(conn.get(), OneLine(PQerrorMessage(conn.get()))));
  }
  co_return Connected{std::move(conn), std::move(connect_ctx)};
}

}  // namespace platform::pg
