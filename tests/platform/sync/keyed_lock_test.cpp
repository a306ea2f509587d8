/*
 * Drives the keyed lock from coroutines and checks who holds a key, in which order, and what is
 * left after a wait is given up. Contention comes in two forms: many coroutines on a pool of four
 * threads, and single-threaded io_context runs where a short timer wait gives a queued coroutine
 * its turn. The coroutines work on locals of the test body by reference, so the body must run its
 * executor to the end before it reads results or returns.
 */
#include "platform/sync/keyed_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <vector>

namespace platform::sync {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Holds the lock of `key` for a short while and records the greatest number of holders at once.
Awaitable<void> holdBriefly(KeyedLock& lock, std::string key, std::atomic<int>& inside,
                            std::atomic<int>& most, std::atomic<int>& done) {
  auto guard = co_await lock.Acquire(Context::Background(), key);
  EXPECT_TRUE(guard.has_value());
  int now = ++inside;
  int prev = most.load();
  // A failed exchange reloads prev, so the loop ends either when now is stored or when another
  // thread has already recorded a value at least as great.
  while (now > prev && !most.compare_exchange_weak(prev, now)) {
  }
  // The guard stays held across this wait, while the pool thread is free to run other coroutines
  // that try for the same key.
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  // The count drops before the guard is destroyed at the end of the coroutine. The other way
  // round, the next holder could still count this one and most would reach 2.
  --inside;
  ++done;
}

TEST(KeyedLock, OneHolderPerKeyAcrossThreads) {
  asio::thread_pool threads(4);
  KeyedLock lock;
  std::atomic<int> inside{0}, most{0}, done{0};
  // A strand for each coroutine lets them run on different threads at the same moment; one shared
  // strand would keep them from ever doing so.
  for (int i = 0; i < 40; ++i)
    asio::co_spawn(asio::make_strand(threads), holdBriefly(lock, "same", inside, most, done),
                   asio::detached);
  // Joining waits for the spawned work, so the counters are final when they are read.
  threads.join();
  EXPECT_EQ(done, 40);
  EXPECT_EQ(most, 1);
}

TEST(KeyedLock, TryAcquireTakesOnlyAFreeLockAndQueuesNothing) {
  asio::io_context io;
  KeyedLock lock;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto first = lock.TryAcquire("k");
        EXPECT_TRUE(first.has_value());
        EXPECT_FALSE(lock.TryAcquire("k").has_value());  // held: refused, not queued
        EXPECT_TRUE(lock.TryAcquire("other").has_value());
        // A waiter queued behind the held lock gets it when the guard goes, and then holds it.
        asio::co_spawn(
            io,
            [&]() -> Awaitable<void> {
              auto waited = co_await lock.Acquire(Context::Background(), "k");
              EXPECT_TRUE(waited.has_value());
              order.push_back("waiter");
              EXPECT_FALSE(lock.TryAcquire("k").has_value());
            },
            asio::detached);
        // The waiter has only been scheduled so far. This wait lets it reach its Acquire and
        // queue; without it the release would come first and the order would prove nothing about
        // queueing.
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        order.push_back("release");
        first->Release();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"release", "waiter"}));
  EXPECT_TRUE(lock.TryAcquire("k").has_value());  // nobody holds it once the waiter is done
}

TEST(KeyedLock, DifferentKeysDoNotWait) {
  asio::io_context io;
  KeyedLock lock;
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto a = co_await lock.Acquire(Context::Background(), "a");
        auto b =
            co_await lock.Acquire(Context::Background(), "b");  // would hang if keys were shared
        second = a.has_value() && b.has_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(second);
}

TEST(KeyedLock, WaiterLeavesWithItsContextErrorAndTheLockStaysUsable) {
  asio::io_context io;
  KeyedLock lock;
  std::optional<Error> waiter_error;
  bool later_acquired = false;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        auto held = co_await lock.Acquire(Context::Background(), "k");
        // This coroutine holds "k" itself, so only the 20 ms deadline can end the second Acquire.
        auto ctx = Context::WithTimeout(Context::Background(), 20ms, io.get_executor());
        auto waited = co_await lock.Acquire(ctx, "k");
        if (!waited) waiter_error = waited.error();
        held->Release();
        // Succeeds only if the waiter that gave up no longer stands in line for the lock.
        auto again = co_await lock.Acquire(Context::Background(), "k");
        later_acquired = again.has_value();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(waiter_error);
  EXPECT_TRUE(waiter_error->Is(Error::Kind::kDeadlineExceeded));
  EXPECT_TRUE(later_acquired);
}

}  // namespace
}  // namespace platform::sync
