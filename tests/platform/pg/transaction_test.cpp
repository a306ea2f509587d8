#include "platform/pg/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tests/platform/pg/io_runner.h"
#include "tests/support/pg.h"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;
using context::Context;

class PgTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = ParseConfig(test_support::TestDatabaseUrl());
    ASSERT_TRUE(config) << config.error().message();
    auto pool = Pool::Create(io_.executor(), *config);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
    admin_.Query("CREATE TABLE " + table_ + " (v int)");
  }
  void TearDown() override {
    if (pool_) io_.Run([&]() -> Awaitable<void> { co_await pool_->Close(); });
    admin_.Query("DROP TABLE IF EXISTS " + table_);
  }

  Status Run(const Context::Ptr& ctx, const TransactionWork& work) {
    return io_.Run(
        [&]() -> Awaitable<Status> { co_return co_await InTransaction(*pool_, ctx, work); });
  }
  // Inserts `v` under `ctx`, then ends with `then` (which may also end the context first).
  TransactionWork InsertThen(Context::Ptr ctx, std::string v,
                             std::function<Awaitable<Status>(Connection&)> then) {
    return [this, ctx, v, then](Connection& conn) -> Awaitable<Status> {
      const std::array<Param, 1> params{Param(v)};
      auto inserted =
          co_await conn.ExecParams(ctx, "INSERT INTO " + table_ + " VALUES ($1::int)", params);
      if (!inserted) co_return inserted;
      co_return co_await then(conn);
    };
  }
  std::string Stored() {
    return admin_.Value("SELECT coalesce(string_agg(v::text, ',' ORDER BY v), '') FROM " + table_)
        .value_or("?");
  }

  pg_test::IoRunner io_;
  test_support::PgTestConnection admin_;
  std::string table_ = test_support::UniqueName("nps_tx");
  std::shared_ptr<Pool> pool_;
};

TEST_F(PgTransactionTest, CommitsWorkThatSucceedsAndRollsBackWorkThatFails) {
  auto bg = Context::Background();
  auto ok =
      Run(bg, InsertThen(bg, "1", [](Connection&) -> Awaitable<Status> { co_return Status(); }));
  EXPECT_TRUE(ok) << ok.error().message();
  auto refused = Run(bg, InsertThen(bg, "2", [](Connection&) -> Awaitable<Status> {
                       co_return Fail("refused by the work");
                     }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused by the work");
  auto server_error = Run(bg, InsertThen(bg, "3", [bg](Connection& conn) -> Awaitable<Status> {
                            co_return co_await conn.Exec(bg, "SELECT 1/0");
                          }));
  EXPECT_FALSE(server_error);
  EXPECT_EQ(Stored(), "1");
  // The rolled-back transactions left their connection usable: no other was opened.
  EXPECT_EQ(pool_->stats().opened, 1);
  EXPECT_EQ(pool_->stats().idle, 1);
}

// A context that ends before the COMMIT is sent: nothing commits, although the work itself
// succeeded, and the connection left inside the transaction is rolled back and reused.
TEST_F(PgTransactionTest, NothingCommitsOnceTheContextHasEnded) {
  auto ctx = Context::WithCancel(Context::Background());
  auto cut = Run(ctx, InsertThen(ctx, "1", [ctx](Connection&) -> Awaitable<Status> {
                   ctx->Cancel();
                   co_return Status();
                 }));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(pg_test::WaitUntil([&] { return pool_->stats().recovered == 1; }));
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(pool_->stats().opened, 1);
  EXPECT_EQ(pool_->stats().idle, 1);
}

// A statement cut off inside the transaction while it waits for a lock: the wait is cancelled at
// the server and the transaction rolled back, so neither the lock nor the transaction (with its
// insert) remains, and the connection serves again.
TEST_F(PgTransactionTest, StatementCutOffInsideLeavesNoLockAndNoTransaction) {
  const std::string key = std::to_string(0x6e7074000000 + getpid());
  admin_.Query("SELECT pg_advisory_lock(" + key + ")");
  auto ctx = Context::WithTimeout(Context::Background(), 300ms, io_.executor());
  auto waited =
      Run(ctx, InsertThen(ctx, "1", [ctx, key](Connection& conn) -> Awaitable<Status> {
            co_return co_await conn.Exec(ctx, "SELECT pg_advisory_xact_lock(" + key + ")");
          }));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(Error::Kind::kTimeout)) << waited.error().message();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string others;
  while (std::chrono::steady_clock::now() < deadline) {
    others = admin_
                 .Value(
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 "
                     "AND ((classid::bigint << 32) | objid::bigint) = $1::bigint "
                     "AND pid <> pg_backend_pid()",
                     {key})
                 .value_or("?");
    if (others == "0" && pool_->stats().recovered == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(others, "0") << "the cut-off wait still holds or awaits the lock";
  EXPECT_EQ(pool_->stats().recovered, 1)
      << "the connection inside the transaction was not recovered";
  EXPECT_EQ(pool_->stats().idle, 1);
  EXPECT_EQ(pool_->stats().opened, 1);
  admin_.Query("SELECT pg_advisory_unlock(" + key + ")");
  EXPECT_EQ(Stored(), "");
}

// Work that throws: the exception reaches the caller, the transaction leaves nothing behind,
// and its connection goes back to the pool, so that the pool's one connection serves the next
// statement and Close returns.
TEST_F(PgTransactionTest, WorkThatThrowsGivesItsConnectionBack) {
  io_.Run([&]() -> Awaitable<void> { co_await pool_->Close(); });
  auto config = ParseConfig(test_support::TestDatabaseUrl() + "&pool_max_conns=1");
  ASSERT_TRUE(config) << config.error().message();
  pool_ = *Pool::Create(io_.executor(), *config);

  auto bg = Context::Background();
  auto thrown = io_.Run([&]() -> Awaitable<std::string> {
    try {
      co_await InTransaction(*pool_, bg, InsertThen(bg, "1", [](Connection&) -> Awaitable<Status> {
        throw std::runtime_error("work failed");
        co_return Status();
      }));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  EXPECT_EQ(thrown, "work failed");

  // Bounded, so that a lost connection shows as a failure here instead of a hang.
  auto bounded = Context::WithTimeout(bg, 30s, io_.executor());
  auto next =
      Run(bounded,
          InsertThen(bounded, "2", [](Connection&) -> Awaitable<Status> { co_return Status(); }));
  EXPECT_TRUE(next) << next.error().message();
  EXPECT_EQ(Stored(), "2");
  auto pool = std::exchange(pool_, nullptr);  // TearDown must not wait on it again
  auto closed = io_.Spawn([pool]() -> Awaitable<void> { co_await pool->Close(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready) << "Close waits for a lost connection";
}

}  // namespace
}  // namespace platform::pg
