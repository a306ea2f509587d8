// How the survey's command-line tools reach the database: the same DATABASE_URL (environment,
// completed from ./.env) and the same pool as the service, one connection held for the whole
// run so that its statements can share one transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"

namespace reports {

// DATABASE_URL after loading ./.env (which never overrides the environment); nullopt when it is
// unset or empty.
std::optional<std::string> DatabaseUrlFromEnvironment();

// The work of a tool: runs with a context that SIGINT or SIGTERM cancels and with one
// connection taken from the pool, and returns the process's exit status.
using ToolWork = std::function<platform::Awaitable<int>(const platform::context::Context::Ptr& ctx,
                                                        platform::pg::Connection& conn)>;

// Opens the pool (db::NewPool) on a single-threaded io_context, takes one connection, runs
// `work` and closes the pool. When the pool cannot be opened or the connection taken, prints
// "<tool>: db connect: <error>" on stderr and returns 1. A connection left inside a transaction
// (work that failed half-way) is closed by the pool, so the server rolls the transaction back.
int RunWithConnection(std::string_view tool, const std::string& url, ToolWork work);

// Transactions on the held connection. A snapshot sees one consistent state of the database for
// all its statements and writes nothing.
platform::Awaitable<platform::Status> BeginSnapshot(const platform::context::Context::Ptr& ctx,
                                                    platform::pg::Connection& conn);
platform::Awaitable<platform::Status> BeginWrite(const platform::context::Context::Ptr& ctx,
                                                 platform::pg::Connection& conn);
platform::Awaitable<platform::Status> Commit(const platform::context::Context::Ptr& ctx,
                                             platform::pg::Connection& conn);

}  // namespace reports
