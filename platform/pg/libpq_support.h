// What the connection's parts (connect.cpp, connection.cpp, statements.cpp) share about libpq:
// owned results, the helper threads for the calls that block, libpq's messages as errors, and
// the readiness wait on a connection's socket. Internal to platform/pg.
//
// Thread safety: the functions are safe from any thread; a socket is waited on by one coroutine
// at a time.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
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
//
// The helper thread never holds a copy of the caller's executor once the caller may resume: it
// hands the result to the caller's io_context through a work-counting executor that it moves
// into the hand-over, and the caller's own executor (a strand, say) is reached from there. A
// copy dropped on the helper thread after the caller went on could be the strand's last one,
// and destroying that strand after its io_context is gone is a use after free.
// REQUIRES: the caller's executor runs on an io_context.
template <class Fn>
Awaitable<std::invoke_result_t<Fn>> OffLoop(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto caller = asio::get_associated_executor(handler);
    auto& loop = static_cast<asio::io_context&>(asio::query(caller, asio::execution::context));
    auto work = asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked);
    asio::post(HelperThreads(), [fn = std::move(fn), handler = std::move(handler),
                                 work = std::move(work), &loop]() mutable {
      R result = fn();
      asio::post(loop.get_executor(), [handler = std::move(handler), work = std::move(work),
                                       result = std::move(result)]() mutable {
        auto on = asio::get_associated_executor(handler);
        asio::dispatch(on, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiate), asio::use_awaitable);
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
