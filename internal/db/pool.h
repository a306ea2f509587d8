// The process's connection pool: opened and checked once at start-up.
#pragma once

#include <memory>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/pool.h"

namespace db {

// Parses `url` (failures wrapped as "parse DATABASE_URL: ..."), fixes the pool at 10
// connections at most, none kept open on its own, a lifetime of 1 hour and an idle limit of
// 10 minutes (whatever the string says), creates the pool on the calling coroutine's executor
// and pings it ("-- ping") under a 5-second child deadline of `ctx`. When the ping fails, the
// pool is closed and the ping's error is returned unchanged ("context deadline exceeded" when
// the 5 seconds ran out first). On success the pool holds one idle connection.
platform::Awaitable<platform::Result<std::shared_ptr<platform::pg::Pool>>> NewPool(
    const platform::context::Context::Ptr& ctx, std::string_view url);

// Runs "CREATE EXTENSION IF NOT EXISTS pgcrypto" (once more when another session created it at
// the same moment); the server's error on failure.
platform::Awaitable<platform::Status> EnsurePgcrypto(const platform::context::Context::Ptr& ctx,
                                                     platform::pg::Pool& pool);

}  // namespace db
