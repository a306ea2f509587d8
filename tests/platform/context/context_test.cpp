#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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
