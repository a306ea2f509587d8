// The subcommands of nps-admin. Each runs on the one connection the tool holds, prints its
// data on stdout and its messages on stderr, and returns the exit status (0, or 1 after
// printing the error).
#pragma once

#include "cmd/admin/options.h"
#include "platform/asio/asio.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"

namespace admin {

// JSON lines of one user's rows, in one read-only snapshot.
platform::Awaitable<int> RunExport(const platform::context::Context::Ptr& ctx,
                                   platform::pg::Connection& conn, const Options& options);
// One transaction over every table concerned: all of the user's rows go, or none.
platform::Awaitable<int> RunErase(const platform::context::Context::Ptr& ctx,
                                  platform::pg::Connection& conn, const Options& options);
platform::Awaitable<int> RunInvalidate(const platform::context::Context::Ptr& ctx,
                                       platform::pg::Connection& conn, const Options& options);
platform::Awaitable<int> RunTables(const platform::context::Context::Ptr& ctx,
                                   platform::pg::Connection& conn);

}  // namespace admin
