// Connecting: libpq's connection steps driven without blocking, with a time-out for each host.
// The part of Connection::Open before the connection serves statements; internal to
// platform/pg, beside host_list.h, which it uses to pass over a host that hangs.
//
// Thread safety: each call is independent; the connection it returns belongs to the caller.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/config.h"

namespace platform::pg {

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

struct Connected {
  PgConnPtr conn;  // connected, in non-blocking mode, its notices dropped
  // The time-out of the host connected to, still running: it bounds the statements that set
  // the connection up.
  context::Context::Ptr ctx;
};

// Connects with `config`, as Connection::Open states: libpq's steps that may block run on a
// helper thread, the socket waits on `io`. Fails with ConnectError's text (libpq's reason, or
// "timed out after Ns" once the last host's time has run out), or with `ctx`'s error when it
// ends first.
Awaitable<Result<Connected>> Connect(const Config& config, asio::any_io_executor io,
                                     context::Context::Ptr ctx);

// `failed to connect (user "u", database "d"): reason`, as Open reports every failure.
std::string ConnectError(const PGconn* conn, std::string_view reason);

}  // namespace platform::pg
