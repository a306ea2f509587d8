/*
 * Checks how a Coalescer shares, queues and cancels runs of work by stepping everything by hand on
 * a single thread. Call spawns a caller on the io_context and polls, HeldWork keeps the run it
 * started suspended, and End followed by Settle lets that run finish and its callers resume.
 * Coroutines advance only inside poll(), so the number of begun runs and the filled result slots
 * can be checked between steps without sleeps or locks.
 */
#include "platform/sync/coalesce.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/wait_done.h"

namespace platform::sync {
namespace {

using context::Context;

// Work whose runs stay in flight until the test ends them one by one, in the order they began.
struct HeldWork {
  struct Started {
    std::shared_ptr<Event> release = std::make_shared<Event>();
    Status outcome;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Started>> runs;

  Coalescer::Work Make() {
    return [this](const Context::Ptr& run_ctx) -> Awaitable<Status> {
      // The run is recorded before it first suspends, so runs.size() counts the runs that have
      // begun and an index is a place in starting order.
      auto started = std::make_shared<Started>();
      runs.push_back(started);
      co_await WaitSetOrDone(run_ctx, started->release);
      // Either the release or the end of the context can wake the run; the context is checked
      // first, so a cancelled run reports its error even if it was also released.
      if (auto err = run_ctx->Err()) {
        started->cancelled = true;
        co_return Fail(*err);
      }
      co_return started->outcome;
    };
  }
  // The outcome is stored before the event is set because the resumed run reads it. A run that has
  // not begun has no entry, and at() then throws.
  void End(size_t run, Status outcome = {}) {
    runs.at(run)->outcome = std::move(outcome);
    runs.at(run)->release->Set();
  }
};

class CoalescerTest : public ::testing::Test {
 protected:
  // Calls Run on the loop; the result lands in the returned slot.
  std::shared_ptr<std::optional<Status>> Call(std::string key,
                                              Context::Ptr ctx = Context::Background(),
                                              HeldWork* work = nullptr) {
    // An empty slot means that the caller is still waiting; the coroutine shares ownership of it.
    auto result = std::make_shared<std::optional<Status>>();
    asio::co_spawn(
        io_,
        [this, key, ctx, work, result]() -> Awaitable<void> {
          *result = co_await coalescer_->Run(ctx, key, (work ? *work : work_).Make());
        },
        asio::detached);
    io_.poll();
    return result;
  }
  void Settle() { io_.poll(); }

  asio::io_context io_;
  // Without this guard poll() would stop the context once it ran out of work, and later polls
  // would run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  std::unique_ptr<Coalescer> coalescer_ = std::make_unique<Coalescer>();
  HeldWork work_;
};

TEST_F(CoalescerTest, CallersDuringARunShareTheNextOne) {
  auto first = Call("k");
  ASSERT_EQ(work_.runs.size(), 1u);
  std::vector<std::shared_ptr<std::optional<Status>>> later;
  for (int i = 0; i < 4; ++i) later.push_back(Call("k"));
  EXPECT_EQ(work_.runs.size(), 1u);  // the run in flight began before they called

  work_.End(0);
  Settle();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(**first);
  ASSERT_EQ(work_.runs.size(), 2u);  // one run for all four
  for (auto& r : later) EXPECT_FALSE(r->has_value());

  work_.End(1);
  Settle();
  for (auto& r : later) {
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r);
  }
  auto stats = coalescer_->stats();
  // Five calls so far: two opened a run and three joined one.
  EXPECT_EQ(stats.runs, 2u);
  EXPECT_EQ(stats.shared, 3u);  // the first of the four opened the second run
  EXPECT_EQ(stats.failures, 0u);

  // Idle again: the next caller starts a run of its own at once.
  auto again = Call("k");
  EXPECT_EQ(work_.runs.size(), 3u);
  work_.End(2);
  Settle();
  EXPECT_TRUE(again->has_value());
}

TEST_F(CoalescerTest, AFailureReachesEveryCallerOfItsRun) {
  auto first = Call("k");
  auto second = Call("k");
  auto third = Call("k");
  work_.End(0, Fail("first failed"));
  Settle();
  // Run 1 begins only while the loop settles after run 0, so it cannot be ended earlier.
  work_.End(1, Fail("second failed"));
  Settle();
  ASSERT_TRUE(first->has_value() && second->has_value() && third->has_value());
  EXPECT_EQ((*first)->error().message(), "first failed");
  EXPECT_EQ((*second)->error().message(), "second failed");
  EXPECT_EQ((*third)->error().message(), "second failed");
  // Failures count per run: three callers failed, but only two runs did.
  EXPECT_EQ(coalescer_->stats().failures, 2u);
}

TEST_F(CoalescerTest, KeysDoNotWaitForEachOther) {
  HeldWork other;
  auto a = Call("a");
  auto b = Call("b", Context::Background(), &other);
  EXPECT_EQ(work_.runs.size(), 1u);
  EXPECT_EQ(other.runs.size(), 1u);
  other.End(0);
  Settle();
  EXPECT_TRUE(b->has_value());
  EXPECT_FALSE(a->has_value());
  work_.End(0);
  Settle();
  EXPECT_TRUE(a->has_value());
}

TEST_F(CoalescerTest, CallersThatLeaveGetTheirContextsError) {
  auto running = Call("k");
  auto staying = Call("k");
  auto leaving_ctx = Context::WithCancel(Context::Background());
  auto leaving = Call("k", leaving_ctx);
  leaving_ctx->Cancel();
  Settle();
  ASSERT_TRUE(leaving->has_value());
  EXPECT_EQ((*leaving)->error().kind(), Error::Kind::kCanceled);
  EXPECT_FALSE(staying->has_value());  // its run is still wanted

  work_.End(0);
  Settle();
  work_.End(1);
  Settle();
  EXPECT_TRUE(running->has_value() && staying->has_value());
  EXPECT_FALSE(work_.runs[1]->cancelled);
}

TEST_F(CoalescerTest, WorkNobodyWaitsForIsCancelledOrNeverStarts) {
  auto first_ctx = Context::WithCancel(Context::Background());
  auto queued_ctx = Context::WithCancel(Context::Background());
  auto first = Call("k", first_ctx);
  auto queued = Call("k", queued_ctx);
  // The queued caller leaves while run 0 still holds the key; in the opposite order its run could
  // begin.
  queued_ctx->Cancel();
  Settle();
  first_ctx->Cancel();
  Settle();
  EXPECT_TRUE(first->has_value() && queued->has_value());
  ASSERT_EQ(work_.runs.size(), 1u);  // the queued run was dropped before it began
  EXPECT_TRUE(work_.runs[0]->cancelled);

  // A context that has already ended runs nothing.
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  auto late = Call("k", ended);
  ASSERT_TRUE(late->has_value());
  EXPECT_FALSE(**late);
  EXPECT_EQ(work_.runs.size(), 1u);
  EXPECT_EQ(coalescer_->stats().runs, 1u);
}

TEST_F(CoalescerTest, RunsInFlightOutliveTheCoalescer) {
  auto first = Call("k");
  auto second = Call("k");
  // The second run is still queued here, so it has to begin after the coalescer is gone.
  coalescer_.reset();
  work_.End(0);
  Settle();
  work_.End(1);
  Settle();
  EXPECT_TRUE(first->has_value() && second->has_value());
}

}  // namespace
}  // namespace platform::sync
