// What the connection's parts (connect.cpp, connection.cpp, statements.cpp) share about libpq:
// owned results, the helper threads for the calls that block, libpq's messages as errors, and
// the readiness wait on a connection's socket. Internal to platform/pg.
//
// Thread safety: the functions are safe from any thread; a socket is waited on by one coroutine
// at a time.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace platform::pg {

using Descriptor = asio::posix::stream_descriptor;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq calls that may block run here, never on an io_context thread: the connection steps,
// which may resolve host names and do the TLS handshake's computations. Never destroyed: a call
// still in flight at exit must not hold the exit up.
asio::thread_pool& HelperThreads();

// Cancel requests run here, apart from the connection steps: libpq 15's cancel blocks until the
// server closes its end, so a server host that hangs would otherwise hold up every new
// connection, to other hosts too. Never destroyed, for the same reason as HelperThreads.
asio::thread_pool& CancelThreads();

// Runs `fn` on a helper thread; the caller resumes on its own executor.
template <class Fn>
Awaitable<std::invoke_result_t<Fn>> OffLoop(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  co_return co_await asio::co_spawn(
      HelperThreads().get_executor(), [fn = std::move(fn)]() -> Awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

// libpq's multi-line messages as one line.
std::string OneLine(std::string_view text);

// A failed result as an error: "SEVERITY: message (SQLSTATE code)" from the server, or libpq's
// own message (a lost connection, say) when the result carries no SQLSTATE.
Error ErrorFromResult(const PGresult* res, PGconn* conn);

// Whether a failed result ends the server's session (FATAL or PANIC).
bool IsFatal(const PGresult* res);

// Waits until `socket` is ready for `what`. False when `ctx` ended first (or was already done).
// REQUIRES: `bridge` was made for `ctx` on the calling coroutine's executor.
Awaitable<bool> WaitReady(Descriptor& socket, Descriptor::wait_type what,
                          const context::Context::Ptr& ctx, context::CancellationBridge& bridge);

}  // namespace platform::pg
