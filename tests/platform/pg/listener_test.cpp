// The LISTEN session against the real test database: notifications sent before and during a
// wait, a wait that ends with its context, a session the server ends.
#include "platform/pg/listener.h"

#include <gtest/gtest.h>

#include "platform/pg/config.h"
#include "tests/platform/pg/io_runner.h"
#include "tests/support/pg.h"

namespace platform::pg {
namespace {

using context::Context;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = test_support::UniqueName("canal");
    auto config = ParseConfig(test_support::TestDatabaseUrl());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    auto opened = runner_.Run([&]() -> Awaitable<Result<std::unique_ptr<Listener>>> {
      co_return co_await Listener::Open(*config, runner_.executor(), Context::Background(),
                                        channel_);
    });
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    listener_ = std::move(*opened);
  }
  void TearDown() override {
    runner_.Run([&]() -> Awaitable<void> {
      listener_.reset();
      co_return;
    });
  }

  // One Wait under a context that ends after `limit`.
  Status WaitFor(std::chrono::milliseconds limit) {
    return runner_.Run([&]() -> Awaitable<Status> {
      auto ctx = Context::WithTimeout(Context::Background(), limit, runner_.executor());
      co_return co_await listener_->Wait(ctx);
    });
  }
  void Notify() { EXPECT_EQ(pg_.TryExec("NOTIFY " + channel_), ""); }

  pg_test::IoRunner runner_{1};  // one thread: the listener's socket stays on it
  test_support::PgTestConnection pg_;
  std::string channel_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, ReportsNotificationsSentBeforeAndDuringAWait) {
  Notify();
  Notify();  // two before the wait count as one wake-up
  EXPECT_TRUE(WaitFor(10s).has_value());
  auto quiet = WaitFor(200ms);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(quiet.error().Is(Error::Kind::kDeadlineExceeded)) << quiet.error().message();

  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    Notify();
  });
  EXPECT_TRUE(WaitFor(10s).has_value());
  later.join();
}

TEST_F(ListenerTest, ASessionTheServerEndsFailsTheWait) {
  EXPECT_EQ(pg_.Value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                      "query = 'LISTEN " +
                      channel_ + "'"),
            "1");
  auto lost = WaitFor(10s);
  ASSERT_FALSE(lost.has_value());
  EXPECT_FALSE(lost.error().Is(Error::Kind::kDeadlineExceeded)) << lost.error().message();
}

}  // namespace
}  // namespace platform::pg
