#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "platform/sync/wait_done.h"

namespace platform::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  int calls = 0;
  auto sub = child->OnDone([&] { ++calls; });
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(calls, 1);

  auto sibling = Context::WithCancel(parent);
  parent->Cancel();
  ASSERT_TRUE(sibling->Err());
  EXPECT_EQ(sibling->Err()->message(), "context canceled");
  child->Cancel();  // a second end changes nothing
  EXPECT_EQ(calls, 1);
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto sub = ctx->OnDone([&] { ++calls; });
  }
  ctx->Cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx->OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  auto ctx = Context::WithTimeout(Context::Background(), 30ms, strand);
  std::optional<Error> seen;
  boost::asio::co_spawn(
      strand, [&]() -> Awaitable<void> { seen = co_await sync::WaitDone(ctx); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Is(Error::Kind::kDeadlineExceeded));
  EXPECT_EQ(seen->message(), "context deadline exceeded");
}

// Deadlines share one timer per io_context: callbacks run in deadline order whatever the order
// the contexts were made in, a child waited on ends with its parent's deadline, and contexts
// that end or go early leave nothing armed, so run() returns once the last one is done.
TEST(Context, DeadlinesOfOneLoopEndTheirContextsInOrder) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  std::vector<int> order;
  auto late = Context::WithTimeout(Context::Background(), 60ms, ex);
  auto early = Context::WithTimeout(Context::Background(), 20ms, ex);
  auto child_of_early = Context::WithCancel(early);
  auto gone = Context::WithTimeout(Context::Background(), 1h, ex);
  auto cancelled = Context::WithTimeout(Context::Background(), 1h, ex);
  auto s1 = late->OnDone([&] { order.push_back(60); });
  auto s2 = child_of_early->OnDone([&] { order.push_back(21); });
  auto s3 = gone->OnDone([&] { order.push_back(-1); });
  auto s4 = cancelled->OnDone([&] { order.push_back(0); });
  s3.Reset();
  gone.reset();
  cancelled->Cancel();
  auto started = Clock::now();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 21, 60}));
  EXPECT_LT(Clock::now() - started, 30s);  // not held up by the hour-long deadlines
  ASSERT_TRUE(child_of_early->Err());
  EXPECT_TRUE(child_of_early->Err()->Is(Error::Kind::kDeadlineExceeded));
  EXPECT_TRUE(cancelled->Err()->Is(Error::Kind::kCanceled));
}

// Nobody waits on a context: its deadline still shows at once in Done and Err, without any loop
// running, and the first cause stays.
TEST(Context, PassedDeadlineShowsWithoutATimer) {
  boost::asio::io_context io;  // never run
  auto ctx = Context::WithTimeout(Context::Background(), 1ms, io.get_executor());
  auto child = Context::WithCancel(ctx);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(child->Done());
  ctx->Cancel();
  ASSERT_TRUE(ctx->Err());
  EXPECT_TRUE(ctx->Err()->Is(Error::Kind::kDeadlineExceeded));
  int calls = 0;
  auto sub = child->OnDone([&] { ++calls; });  // ended: runs at once
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child->Err()->Is(Error::Kind::kDeadlineExceeded));
}

// A context still waiting for its deadline when its io_context goes away forgets the loop's
// deadline queue: destroying it later touches nothing of the loop (AddressSanitizer watches).
TEST(Context, OutlivesItsLoopSafely) {
  std::shared_ptr<Context> waiting, ended;
  Context::Subscription s1, s2;
  {
    boost::asio::io_context io;
    waiting = Context::WithTimeout(Context::Background(), 1h, io.get_executor());
    ended = Context::WithTimeout(Context::Background(), 1h, io.get_executor());
    s1 = waiting->OnDone([] {});
    s2 = ended->OnDone([] {});
    ended->Cancel();
  }
  EXPECT_FALSE(waiting->Done());
  s1.Reset();
  waiting.reset();
  ended.reset();
}

TEST(Context, EarlierParentDeadlineStays) {
  boost::asio::io_context io;
  auto parent = Context::WithTimeout(Context::Background(), 1s, io.get_executor());
  auto child = Context::WithTimeout(parent, 1h, io.get_executor());
  EXPECT_EQ(child->Deadline(), parent->Deadline());
}

TEST(Context, ValuesAreFoundThroughAncestors) {
  static const Key<std::string> kName;
  static const Key<int> kOther;
  auto with = Context::WithValue(Context::Background(), kName, std::string("abc"));
  auto below = Context::WithCancel(with);
  ASSERT_NE(below->Value(kName), nullptr);
  EXPECT_EQ(*below->Value(kName), "abc");
  EXPECT_EQ(below->Value(kOther), nullptr);
}

}  // namespace
}  // namespace platform::context
