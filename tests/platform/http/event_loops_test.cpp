// Event loops: one thread per loop, loops handed out in turn, running until stopped; a server on
// them spreads its connections over the loops and keeps each one (and whatever its handler
// awaits on other threads) on its own loop.
#include "platform/http/event_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/server.h"
#include "platform/sync/event.h"
#include "platform/sync/wait_done.h"
#include "tests/support/http_client.h"

namespace platform::http {
namespace {

using std::chrono::seconds;
using test_support::BuildRequest;
using test_support::HttpConnection;

constexpr auto kWait = seconds(20);

// The thread that runs a handler posted to `io`.
std::thread::id ThreadOf(asio::io_context& io) {
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  asio::post(io, [&ran] { ran.set_value(std::this_thread::get_id()); });
  if (future.wait_for(kWait) != std::future_status::ready) return {};
  return future.get();
}

TEST(EventLoops, EachLoopRunsOnOneThreadOfItsOwnAndLoopsComeInTurn) {
  EventLoops loops(3);
  loops.Run();
  ASSERT_EQ(loops.size(), 3u);

  std::set<std::thread::id> threads;
  for (size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    std::thread::id first = ThreadOf(loops.Loop(i));
    ASSERT_NE(first, std::thread::id{}) << "the loop did not run a posted handler";
    EXPECT_NE(first, std::this_thread::get_id());
    for (int again = 0; again < 5; ++again) EXPECT_EQ(ThreadOf(loops.Loop(i)), first);
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u) << "two loops share a thread";

  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < loops.size(); ++i) EXPECT_EQ(&loops.Next(), &loops.Loop(i));
  }
}

TEST(EventLoops, IdleLoopsKeepRunningUntilStopped) {
  EventLoops loops(2);
  loops.Run();
  // Nothing was posted before Run: a loop without work must not have returned.
  for (size_t i = 0; i < loops.size(); ++i) {
    EXPECT_NE(ThreadOf(loops.Loop(i)), std::thread::id{}) << "loop " << i;
  }
  // A loop with a wait that never ends still returns on Stop.
  asio::steady_timer forever(loops.Loop(1), std::chrono::hours(24));
  forever.async_wait([](const boost::system::error_code&) {});
  loops.Stop();
  loops.Join();
  for (size_t i = 0; i < loops.size(); ++i) EXPECT_TRUE(loops.Loop(i).stopped()) << "loop " << i;
}

// A server on three loops whose handler reports the thread it runs on, before and after
// awaiting things completed from other threads: a context cancelled on another loop, and an
// event set there.
class ServerOnLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loops_.Run();
    std::promise<void> listening;
    auto listening_future = listening.get_future();
    ServerOptions options{.addr = "127.0.0.1:0",
                          .handler = [this](ResponseWriter& w, Request&) { return Handle(w); },
                          .on_listening = [&listening] { listening.set_value(); }};
    server_ = std::make_unique<Server>(loops_, std::move(options));
    served_ = asio::co_spawn(loops_.Loop(0), server_->ListenAndServe(), asio::use_future);
    ASSERT_EQ(listening_future.wait_for(kWait), std::future_status::ready);
  }

  void TearDown() override {
    auto ctx = context::Context::WithTimeout(context::Context::Background(), seconds(10),
                                             loops_.Loop(0).get_executor());
    auto down = asio::co_spawn(loops_.Loop(0), server_->Shutdown(ctx), asio::use_future);
    ASSERT_EQ(down.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(down.get());
    ASSERT_EQ(served_.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(served_.get());
    loops_.Stop();
    loops_.Join();
  }

  // Body: "<thread before> <after the context> <after the event>".
  Awaitable<void> Handle(ResponseWriter& w) {
    std::string before = Id();
    asio::io_context& other = OtherLoop();

    auto ctx = context::Context::WithCancel(context::Context::Background());
    asio::post(other, [ctx] { ctx->Cancel(); });
    co_await sync::WaitDone(ctx);
    std::string after_context = Id();

    sync::Event event;
    asio::post(other, [&event] { event.Set(); });
    co_await event.Wait();
    std::string after_event = Id();

    w.Write(before + " " + after_context + " " + after_event);
  }

  // A loop that is not the one running the caller.
  asio::io_context& OtherLoop() {
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (loops_.Loop(i).get_executor().running_in_this_thread()) {
        return loops_.Loop((i + 1) % loops_.size());
      }
    }
    ADD_FAILURE() << "handler runs on none of the loops";
    return loops_.Loop(0);
  }

  static std::string Id() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }

  EventLoops loops_{3};
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
};

TEST_F(ServerOnLoopsTest, ConnectionsSpreadOverTheLoopsAndStayOnTheirOwn) {
  std::vector<std::unique_ptr<HttpConnection>> connections;
  std::set<std::string> threads;
  for (size_t c = 0; c < loops_.size(); ++c) {
    connections.push_back(std::make_unique<HttpConnection>(server_->port()));
    ASSERT_TRUE(connections.back()->connected());
  }
  for (size_t c = 0; c < connections.size(); ++c) {
    std::string first;
    for (int request = 0; request < 3; ++request) {
      SCOPED_TRACE("connection " + std::to_string(c) + ", request " + std::to_string(request));
      ASSERT_TRUE(connections[c]->Send(BuildRequest("GET", "/")));
      auto reply = connections[c]->Read();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200);
      std::istringstream body(reply->body);
      std::string before, after_context, after_event;
      body >> before >> after_context >> after_event;
      EXPECT_EQ(after_context, before) << "resumed on another thread after the context ended";
      EXPECT_EQ(after_event, before) << "resumed on another thread after the event was set";
      if (first.empty()) first = before;
      EXPECT_EQ(before, first) << "the connection moved to another loop";
    }
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), loops_.size()) << "consecutive connections share a loop";
}

}  // namespace
}  // namespace platform::http
