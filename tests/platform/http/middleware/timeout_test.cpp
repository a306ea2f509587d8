/*
 * Checks that Timeout gives the handler a context with a deadline, answers 504 once that deadline
 * has passed, and cleans up afterwards. Serve wraps a test body in the stage, subscribes to the
 * end of the derived context, and gathers everything the tests look at in an Outcome. Bodies
 * either return at once, wait for the context to end, or hold the thread, so the stage is seen
 * with the timer unfired, fired and overdue.
 */
#include "platform/http/middleware/timeout.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <stdexcept>

#include "platform/sync/wait_done.h"
#include "tests/support/response_recorder.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;

using namespace std::chrono_literals;
using context::Context;

struct Outcome {
  ResponseRecorder w;
  std::optional<Error> end;            // how the handler's context ended
  std::optional<Error> err_at_return;  // its state when the handler returned
  bool had_deadline = false;
  std::weak_ptr<const Context> seen;  // to check that nothing keeps it
  // Held here and not in the handler, so the subscription is still in place when the context ends
  // after the handler has returned.
  Context::Subscription on_end;
  std::exception_ptr thrown;
};

// Serves one request through Timeout(limit) around `body`, which gets the request's context.
Outcome Serve(std::chrono::milliseconds limit, Request& req,
              std::function<Awaitable<void>(ResponseWriter&, Request&)> body) {
  Outcome out;
  Handler handler = Timeout(limit)([&](ResponseWriter& w, Request& r) -> Awaitable<void> {
    out.seen = r.ctx;
    out.had_deadline = r.ctx->Deadline().has_value();
    // The callback takes a raw pointer. A shared one, stored in the context's own subscription,
    // would keep the context alive and defeat the check that it expires.
    out.on_end = r.ctx->OnDone([&out, ctx = r.ctx.get()] { out.end = ctx->Err(); });
    co_await body(w, r);
    // Skipped when the body throws, so err_at_return is then empty and says nothing about the
    // context.
    out.err_at_return = r.ctx->Err();
  });
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), handler(out.w, req),
                 [&](std::exception_ptr e) { out.thrown = e; });
  io.run();
  return out;
}

Awaitable<void> Quick(ResponseWriter& w, Request&) {
  w.WriteHeader(200);
  co_return;
}

// Returns without writing a status, so a 504 after it can only come from the stage.
Awaitable<void> WaitForDeadline(ResponseWriter&, Request& r) { co_await sync::WaitDone(r.ctx); }

TEST(Timeout, EndsTheContextAndAnswers504OnlyPastTheDeadline) {
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::function<Awaitable<void>(ResponseWriter&, Request&)> body;
    int status;
    int superfluous;
    Error::Kind end;  // how the handler's context ended
  };
  // The end kind tells who ended the context: kDeadlineExceeded when the timer did, kCanceled when
  // it ended with the handler's return. Where 200 was already sent, the stage's 504 is counted as
  // superfluous and the client keeps the 200.
  const std::vector<Case> cases = {
      {"returns in time", 10s, Quick, 200, 0, Error::Kind::kCanceled},
      {"outlives the deadline", 20ms, WaitForDeadline, 504, 0, Error::Kind::kDeadlineExceeded},
      {"status sent, then the deadline", 20ms,
       [](ResponseWriter& w, Request& r) -> Awaitable<void> {
         w.WriteHeader(200);
         co_await sync::WaitDone(r.ctx);
       },
       200, 1, Error::Kind::kDeadlineExceeded},
      // A handler that keeps its thread past the deadline, so the timer has not run yet.
      {"busy past the deadline", 2ms,
       [](ResponseWriter&, Request& r) -> Awaitable<void> {
         // Spinning blocks the single thread that runs io, so the timer cannot fire. The loop
         // leaves strictly after the deadline, and the 504 must therefore come from comparing the
         // clock, although the context ends as kCanceled.
         while (context::Clock::now() <= *r.ctx->Deadline()) {
         }
         co_return;
       },
       504, 0, Error::Kind::kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    Context::Ptr original = req.ctx;
    Outcome out = Serve(c.limit, req, c.body);
    EXPECT_FALSE(out.thrown);
    EXPECT_EQ(out.w.status(), c.status);
    EXPECT_EQ(out.w.superfluous_write_headers(), c.superfluous);
    EXPECT_EQ(out.w.body(), "");
    ASSERT_TRUE(out.end);  // ended once the handler returned, at the latest
    EXPECT_EQ(out.end->kind(), c.end);
    // The Outcome still holds its subscription at this point, so that must not own the context
    // either.
    EXPECT_TRUE(out.seen.expired());
    // The stage has to put back the very context the request came with, not an equal one.
    EXPECT_EQ(req.ctx, original);
  }
}

TEST(Timeout, ContextRunsWhileTheHandlerDoes) {
  Request req;
  Outcome out = Serve(10s, req, Quick);
  // Empty means the context had not ended when the body returned; it ends afterwards, as the table
  // above checks.
  EXPECT_FALSE(out.err_at_return.has_value());
  EXPECT_TRUE(out.had_deadline);
}

TEST(Timeout, FailurePastTheDeadlineStillAnswers504AndPropagates) {
  Request req;
  Outcome out = Serve(20ms, req, [](ResponseWriter&, Request& r) -> Awaitable<void> {
    co_await sync::WaitDone(r.ctx);
    throw std::runtime_error("late failure");
  });
  // Stops the test if nothing was thrown, because rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(out.thrown);
  EXPECT_THROW(std::rethrow_exception(out.thrown), std::runtime_error);
  EXPECT_EQ(out.w.status(), 504);
  ASSERT_TRUE(out.end);
  EXPECT_TRUE(out.end->Is(Error::Kind::kDeadlineExceeded));
}

TEST(Timeout, ParentEndingIsNotADeadline) {
  Request req;
  auto parent = Context::WithCancel(Context::Background());
  req.ctx = parent;
  Outcome out = Serve(10s, req, [parent](ResponseWriter&, Request& r) -> Awaitable<void> {
    // Cancelling the parent also ends the context derived from it, which wakes the wait below long
    // before the 10 s limit.
    parent->Cancel();  // the client went away
    co_await sync::WaitDone(r.ctx);
  });
  // Neither the body nor the stage wrote a status: the context ended, but its deadline had not
  // passed, so no 504 is due.
  EXPECT_EQ(out.w.status(), 0);
  ASSERT_TRUE(out.end);
  EXPECT_TRUE(out.end->Is(Error::Kind::kCanceled));
}

}  // namespace
}  // namespace platform::http::middleware
