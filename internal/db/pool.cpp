/*
 * Opens the connection pool and prepares the database for use at start-up. NewPool must succeed
 * first, since EnsurePgcrypto runs on the pool it returns; both report failures as values and
 * leave ending the process to the caller.
 */
#include "internal/db/pool.h"

#include <boost/asio/this_coro.hpp>

#include "platform/pg/errors.h"

namespace db {
namespace {

constexpr int kMaxConns = 10;
constexpr int kMinConns = 0;
constexpr std::chrono::hours kMaxConnLifetime{1};
constexpr std::chrono::minutes kMaxConnIdleTime{10};
constexpr std::chrono::seconds kStartupCheckTimeout{5};

}  // namespace

platform::Awaitable<platform::Result<std::shared_ptr<platform::pg::Pool>>> NewPool(
    const platform::context::Context::Ptr& ctx, std::string_view url) {
  auto config = platform::pg::ParseConfig(url);
  if (!config) co_return platform::Fail(config.error().Wrap("parse DATABASE_URL"));
  // Set after parsing, so these limits replace any the connection string carried.
  config->pool.max_conns = kMaxConns;
  config->pool.min_conns = kMinConns;
  config->pool.max_conn_lifetime = kMaxConnLifetime;
  config->pool.max_conn_idle_time = kMaxConnIdleTime;

  auto executor = co_await asio::this_coro::executor;
  auto pool = platform::pg::Pool::Create(executor, std::move(*config));
  if (!pool) co_return std::unexpected(pool.error());

  // A child of the caller's context: the ping stops at the 5 seconds or when the caller is
  // cancelled, whichever comes first.
  auto check_ctx = platform::context::Context::WithTimeout(ctx, kStartupCheckTimeout, executor);
  auto pinged = co_await (*pool)->Exec(check_ctx, "-- ping");
  check_ctx->Cancel();
  if (!pinged) {
    // Closed explicitly, since the caller receives only the error and has no pool to close.
    co_await (*pool)->Close();
    co_return std::unexpected(pinged.error());
  }
  co_return std::move(*pool);
}

platform::Awaitable<platform::Status> EnsurePgcrypto(const platform::context::Context::Ptr& ctx,
                                                     platform::pg::Pool& pool) {
  constexpr std::string_view kCreate = "CREATE EXTENSION IF NOT EXISTS pgcrypto";
  auto created = co_await pool.Exec(ctx, kCreate);
  // Processes starting together on a fresh database race to create it; the loser's IF NOT
  // EXISTS then finds the winner's extension.
  if (!created && platform::pg::IsConcurrentCreation(created.error())) {
    // Tried once more only; whatever this second attempt returns is the result.
    created = co_await pool.Exec(ctx, kCreate);
  }
  co_return created;
}

}  // namespace db
