#include "platform/sync/event.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

namespace platform::sync {
namespace {

// Spawns a coroutine on `io` that waits for `event`, then records the thread it resumed on.
void SpawnWaiter(asio::io_context& io, Event& event, bool& done, std::thread::id& resumed_on) {
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        co_await event.Wait();
        resumed_on = std::this_thread::get_id();
        done = true;
      },
      asio::detached);
}

TEST(Event, SetFromAnotherThreadResumesTheParkedWaiterOnItsOwnExecutor) {
  asio::io_context io;
  Event event;
  bool done = false;
  std::thread::id resumed_on;
  SpawnWaiter(io, event, done, resumed_on);
  io.poll();  // runs the waiter up to its Wait, where it parks
  ASSERT_FALSE(done);

  std::thread setter([&] { event.Set(); });
  std::thread::id setter_id = setter.get_id();
  setter.join();
  EXPECT_FALSE(done);  // the wake-up goes through the waiter's executor, not the setter's thread
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(resumed_on, setter_id);
}

TEST(Event, SetBeforeTheWaitCompletesItAtOnceAndRepeatedSetsAreHarmless) {
  asio::io_context io;
  Event event;
  event.Set();
  event.Set();
  bool done = false;
  std::thread::id resumed_on;
  SpawnWaiter(io, event, done, resumed_on);
  io.run();
  EXPECT_TRUE(done);
}

TEST(Event, ResetMakesTheNextWaitWaitForTheNextSet) {
  asio::io_context io;
  Event event;
  std::thread::id resumed_on;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    event.Reset();
    bool done = false;
    SpawnWaiter(io, event, done, resumed_on);
    io.restart();
    io.poll();
    EXPECT_FALSE(done);  // the earlier round's Set does not count
    event.Set();
    io.restart();
    io.run();
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace platform::sync
