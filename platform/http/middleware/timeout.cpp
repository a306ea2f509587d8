#include "platform/http/middleware/timeout.h"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

namespace platform::http::middleware {
namespace {

using context::Context;

// Whether the deadline had passed before the context was ended here. The timer may not have
// fired yet when a handler kept its thread busy past the deadline, so the clock is asked too.
bool DeadlinePassed(const Context& ctx) {
  if (auto err = ctx.Err()) return err->Is(Error::Kind::kDeadlineExceeded);
  auto deadline = ctx.Deadline();
  return deadline && *deadline <= context::Clock::now();
}

void Finish(const Context& ctx, ResponseWriter& w) {
  bool passed = DeadlinePassed(ctx);
  ctx.Cancel();
  if (passed) w.WriteHeader(504);
}

Awaitable<void> WithDeadline(std::chrono::milliseconds limit, const Handler& next,
                             ResponseWriter& w, Request& req) {
  Context::Ptr outer = req.ctx;
  auto ctx = Context::WithTimeout(outer, limit, co_await asio::this_coro::executor);
  req.ctx = ctx;
  try {
    co_await next(w, req);
  } catch (...) {
    Finish(*ctx, w);
    req.ctx = std::move(outer);
    throw;
  }
  Finish(*ctx, w);
  req.ctx = std::move(outer);
}

}  // namespace

Middleware Timeout(std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) {
    std::fprintf(stderr, "middleware: Timeout needs a positive limit\n");
    std::abort();
  }
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](ResponseWriter& w, Request& req) {
      return WithDeadline(limit, next, w, req);
    };
  };
}

}  // namespace platform::http::middleware
