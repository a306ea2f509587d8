#include "internal/db/pool.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/pg/io_runner.h"
#include "tests/platform/pg/silent_server.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::Result;
using platform::context::Context;
using platform::pg::Pool;

using pg_test::SilentServer;

class DbNewPoolTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Pool>> Open(const std::string& url,
                                     Context::Ptr ctx = Context::Background()) {
    auto pool = io_.Run([&]() -> Awaitable<Result<std::shared_ptr<Pool>>> {
      co_return co_await NewPool(ctx, url);
    });
    if (pool) pools_.push_back(*pool);
    return pool;
  }
  void TearDown() override {
    for (auto& p : pools_) io_.Run([&]() -> Awaitable<void> { co_await p->Close(); });
  }

  pg_test::IoRunner io_;
  std::string url_ = test_support::TestDatabaseUrl();
  std::vector<std::shared_ptr<Pool>> pools_;
};

TEST_F(DbNewPoolTest, OpensAndChecksOneConnection) {
  auto pool = Open(url_);
  ASSERT_TRUE(pool) << pool.error().message();
  auto stats = (*pool)->stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(DbNewPoolTest, FailuresComeBackAsTheirCause) {
  std::string refused =
      "postgres://nps_user:secret@127.0.0.1:" + std::to_string(test_support::FreePort()) +
      "/nps_db?sslmode=disable&connect_timeout=10";
  struct Case {
    std::string url;
    std::string prefix;  // the error starts with this
    std::string contains;
  };
  const Case cases[] = {
      {url_ + "&pool_max_conns=0", "parse DATABASE_URL: pool_max_conns too small: 0", ""},
      {url_ + "&pool_max_conn_lifetime=soon",
       "parse DATABASE_URL: invalid pool_max_conn_lifetime: invalid duration \"soon\"", ""},
      {"postgres://u:secret@h/db?sslmode=maybe",
       "parse DATABASE_URL: cannot parse connection string "
       "\"postgres://u:xxxxx@h/db?sslmode=maybe\": "
       "sslmode is invalid",
       ""},
      {refused, "failed to connect (user \"nps_user\", database \"nps_db\")", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto pool = Open(c.url);
    ASSERT_FALSE(pool);
    EXPECT_TRUE(pool.error().message().starts_with(c.prefix)) << pool.error().message();
    EXPECT_NE(pool.error().message().find(c.contains), std::string::npos) << pool.error().message();
    EXPECT_EQ(pool.error().message().find("secret"), std::string::npos);
  }
}

// The one slow test: the start-up check gives up after its 5 seconds.
TEST_F(DbNewPoolTest, ServerThatNeverAnswersFailsWithTheDeadline) {
  SilentServer server;
  auto pool = Open("postgres://postgres@127.0.0.1:" + std::to_string(server.port()) +
                   "/postgres?sslmode=disable");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "context deadline exceeded");
}

TEST_F(DbNewPoolTest, EndedCallerContextStopsTheCheck) {
  SilentServer server;
  auto ctx = Context::WithCancel(Context::Background());
  auto opening = io_.Spawn([&]() -> Awaitable<Result<std::shared_ptr<Pool>>> {
    co_return co_await NewPool(
        ctx, "postgres://postgres@127.0.0.1:" + std::to_string(server.port()) + "/postgres");
  });
  ctx->Cancel();
  auto pool = opening.get();
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "context canceled");
}

TEST_F(DbNewPoolTest, AtMostTenConnectionsWhateverTheStringSays) {
  auto pool = Open(url_ + "&pool_max_conns=50");
  ASSERT_TRUE(pool) << pool.error().message();
  test_support::PgTestConnection admin;
  int64_t key = 0x6e707301000000 + getpid();
  admin.Query("SELECT pg_advisory_lock(" + std::to_string(key) + ")");
  std::string blocked = "SELECT pg_advisory_xact_lock_shared(" + std::to_string(key) + ")";
  std::vector<std::future<platform::Status>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(io_.Spawn([&]() -> Awaitable<platform::Status> {
      co_return co_await (*pool)->Exec(Context::Background(), blocked);
    }));
  }
  ASSERT_TRUE(pg_test::WaitUntil([&] {
    auto s = (*pool)->stats();
    return s.in_use == 10 && s.waiting == 2;
  }));
  admin.Query("SELECT pg_advisory_unlock(" + std::to_string(key) + ")");
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_LE((*pool)->stats().open, 10);
}

TEST_F(DbNewPoolTest, EnsurePgcryptoIsIdempotent) {
  test_support::ScratchDatabase scratch("nps_pgcrypto");
  auto pool = Open(scratch.url());
  ASSERT_TRUE(pool) << pool.error().message();
  for (int i = 0; i < 2; ++i) {
    auto ensured = io_.Run([&]() -> Awaitable<platform::Status> {
      co_return co_await EnsurePgcrypto(Context::Background(), **pool);
    });
    EXPECT_TRUE(ensured) << ensured.error().message();
  }
  test_support::PgTestConnection check(scratch.url());
  EXPECT_EQ(check.Value("SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'"), "1");
  io_.Run([&]() -> Awaitable<void> { co_await (*pool)->Close(); });
}

// Several processes starting together on a fresh database all ensure the extension at once; the
// losers of that race must still start.
TEST_F(DbNewPoolTest, EnsurePgcryptoWinsTheRaceOfSimultaneousStarts) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test_support::ScratchDatabase scratch("nps_pgcrypto_race");
    std::vector<std::shared_ptr<Pool>> pools;
    for (int i = 0; i < 8; ++i) {
      auto pool = Open(scratch.url());
      ASSERT_TRUE(pool) << pool.error().message();
      pools.push_back(*pool);
    }
    std::vector<std::future<platform::Status>> ensured;
    for (auto& pool : pools) {
      ensured.push_back(io_.Spawn([pool]() -> Awaitable<platform::Status> {
        co_return co_await EnsurePgcrypto(Context::Background(), *pool);
      }));
    }
    for (auto& e : ensured) {
      auto status = e.get();
      EXPECT_TRUE(status) << status.error().message();
    }
    for (auto& pool : pools) io_.Run([&]() -> Awaitable<void> { co_await pool->Close(); });
  }
}

}  // namespace
}  // namespace db
