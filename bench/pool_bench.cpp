// One statement's round trip through the pool (take a connection, send, read, give it back)
// next to a plain blocking libpq loop on one connection: the difference is what the pool, the
// event loop and the context checks cost per statement. The concurrent case shows the rate
// that ten connections reach together.
//
// Needs a PostgreSQL: NPS_BENCH_DATABASE_URL, else NPS_TEST_DATABASE_URL.
//   NPS_TEST_DATABASE_URL=postgres://... build/bench/bench/pool_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/pg/pool.h"
#include "platform/sync/event.h"

namespace {

using platform::Awaitable;
using platform::context::Context;
using platform::pg::Param;
using platform::pg::Pool;

std::string DatabaseUrl() {
  for (const char* name : {"NPS_BENCH_DATABASE_URL", "NPS_TEST_DATABASE_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// The io_context runs on the benchmark's own thread, as one server thread would.
class PoolHarness {
 public:
  explicit PoolHarness(const std::string& extra) {
    auto config = platform::pg::ParseConfig(DatabaseUrl() + extra);
    if (!config) {
      error_ = config.error().message();
      return;
    }
    config->pool.max_conns = 10;
    auto pool = Pool::Create(io_.get_executor(), *config);
    if (!pool) {
      error_ = pool.error().message();
      return;
    }
    pool_ = *pool;
  }
  ~PoolHarness() {
    if (pool_) Drive([this]() -> Awaitable<void> { co_await pool_->Close(); });
  }
  const std::string& error() const { return error_; }
  Pool& pool() { return *pool_; }

  // Runs `make()` to completion on this thread.
  template <class F>
  void Drive(F make) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> Awaitable<void> {
          co_await make();
          done = true;
        },
        asio::detached);
    while (!done) io_.run_one();
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<Pool> pool_;
  std::string error_;
};

bool SkipWithoutDatabase(benchmark::State& state) {
  if (!DatabaseUrl().empty()) return false;
  state.SkipWithError("set NPS_BENCH_DATABASE_URL or NPS_TEST_DATABASE_URL");
  return true;
}

void BM_PoolSimpleQuery(benchmark::State& state) {
  if (SkipWithoutDatabase(state)) return;
  PoolHarness h("");
  if (!h.error().empty()) return state.SkipWithError(h.error().c_str());
  auto ctx = Context::Background();
  for (auto _ : state) {
    h.Drive([&]() -> Awaitable<void> {
      auto st = co_await h.pool().Exec(ctx, "SELECT 1");
      if (!st) state.SkipWithError(st.error().message().c_str());
    });
  }
}
BENCHMARK(BM_PoolSimpleQuery)->UseRealTime();

// arg 0: the prepared-statement cache; arg 1: the unnamed statement each time.
void BM_PoolQueryRowWithParam(benchmark::State& state) {
  if (SkipWithoutDatabase(state)) return;
  PoolHarness h(state.range(0) == 0 ? "" : "&default_query_exec_mode=exec");
  if (!h.error().empty()) return state.SkipWithError(h.error().c_str());
  auto ctx = Context::Background();
  for (auto _ : state) {
    h.Drive([&]() -> Awaitable<void> {
      Param params[] = {Param("42")};
      auto row = co_await h.pool().QueryRow(ctx, "SELECT $1::int + 1", params);
      if (!row || !*row) state.SkipWithError("query failed");
    });
  }
  state.SetLabel(state.range(0) == 0 ? "cache_statement" : "exec");
}
BENCHMARK(BM_PoolQueryRowWithParam)->Arg(0)->Arg(1)->UseRealTime();

// Ten coroutines issuing statements at once: the rate the pool reaches with all connections.
void BM_PoolConcurrentSimpleQuery(benchmark::State& state) {
  if (SkipWithoutDatabase(state)) return;
  PoolHarness h("");
  if (!h.error().empty()) return state.SkipWithError(h.error().c_str());
  constexpr int kWorkers = 10;
  constexpr int kPerWorker = 100;
  auto ctx = Context::Background();
  for (auto _ : state) {
    h.Drive([&]() -> Awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      int remaining = kWorkers;
      platform::sync::Event all_done;
      for (int w = 0; w < kWorkers; ++w) {
        asio::co_spawn(
            executor,
            [&]() -> Awaitable<void> {
              for (int i = 0; i < kPerWorker; ++i) co_await h.pool().Exec(ctx, "SELECT 1");
              if (--remaining == 0) all_done.Set();
            },
            asio::detached);
      }
      co_await all_done.Wait();
    });
  }
  state.SetItemsProcessed(state.iterations() * kWorkers * kPerWorker);
}
BENCHMARK(BM_PoolConcurrentSimpleQuery)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockingLibpq(benchmark::State& state) {
  if (SkipWithoutDatabase(state)) return;
  PGconn* conn = PQconnectdb(DatabaseUrl().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(conn));
    PQfinish(conn);
    return;
  }
  const char* values[] = {"42"};
  for (auto _ : state) {
    PGresult* res = state.range(0) == 0 ? PQexec(conn, "SELECT 1")
                                        : PQexecParams(conn, "SELECT $1::int + 1", 1, nullptr,
                                                       values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) state.SkipWithError(PQerrorMessage(conn));
    PQclear(res);
  }
  state.SetLabel(state.range(0) == 0 ? "simple query" : "with a parameter");
  PQfinish(conn);
}
BENCHMARK(BM_BlockingLibpq)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
