/*
 * Runs a server on its own event loops inside the test process and turns its coroutines' results
 * into futures the test thread can wait on. ListenAndServe is spawned first, then the loops start,
 * and the constructor waits for either the listening hook or an early end. Shutdown is spawned on
 * the same loop, and the destructor stops and joins the loops before it frees the server.
 */
#include "tests/support/test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/context/context.h"
#include "platform/http/event_loops.h"

namespace test_support {

using platform::Status;
using platform::http::ServerOptions;

struct TestServer::Impl {
  platform::http::EventLoops loops{2};
  asio::io_context& io = loops.Loop(0);
  std::unique_ptr<platform::http::Server> server;
  std::promise<void> listening;
  std::promise<Status> served;
  // Shared because the constructor, the destructor and repeated ServeResult calls all look at the
  // same outcome.
  std::shared_future<Status> served_future = served.get_future().share();
  bool shut_down = false;
};

TestServer::TestServer(platform::http::Handler handler, ServerOptions overrides)
    : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which port() then reports.
  overrides.addr = "127.0.0.1:0";
  overrides.handler = std::move(handler);
  auto user_hook = std::move(overrides.on_listening);
  overrides.on_listening = [this, user_hook] {
    // Set before the caller's hook runs, so the constructor may return while that hook is still
    // running.
    impl_->listening.set_value();
    if (user_hook) user_hook();
  };
  impl_->server = std::make_unique<platform::http::Server>(impl_->loops, std::move(overrides));
  auto listening = impl_->listening.get_future();
  asio::co_spawn(impl_->io, impl_->server->ListenAndServe(),
                 [impl = impl_.get()](std::exception_ptr e, Status status) {
                   if (e) status = platform::Fail("ListenAndServe threw");
                   impl->served.set_value(std::move(status));
                 });
  impl_->loops.Run();

  // Either the listener is up, or ListenAndServe has already returned its failure.
  for (;;) {
    // Two futures cannot be waited on together, so this one is waited on in 10 ms slices and the
    // other checked between them.
    if (listening.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return;
    if (impl_->served_future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      auto status = impl_->served_future.get();
      ADD_FAILURE() << "test server did not listen: "
                    << (status ? std::string("ended") : status.error().message());
      return;
    }
  }
}

TestServer::~TestServer() {
  if (!impl_->shut_down) {
    auto status = Shutdown(std::chrono::seconds(5));
    (void)status;  // a handler still running after the limit is cut off by stopping the loop
  }
  // Gives ListenAndServe time to return while the loops still run; after Stop its completion
  // handler could no longer be relied on to run.
  impl_->served_future.wait_for(std::chrono::seconds(5));
  impl_->loops.Stop();
  impl_->loops.Join();
  impl_->server.reset();
}

uint16_t TestServer::port() const { return impl_->server->port(); }

platform::http::Server& TestServer::server() { return *impl_->server; }

std::future<Status> TestServer::StartShutdown(std::chrono::milliseconds limit) {
  // Set at the start, so the destructor does not begin a second shutdown.
  impl_->shut_down = true;
  // Shared with the completion handler, so the promise outlives this call and a caller that gives
  // up waiting.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  auto ctx = platform::context::Context::WithTimeout(platform::context::Context::Background(),
                                                     limit, impl_->io.get_executor());
  asio::co_spawn(impl_->io, impl_->server->Shutdown(ctx),
                 [promise, ctx](std::exception_ptr e, Status status) {
                   if (e) status = platform::Fail("Shutdown threw");
                   promise->set_value(std::move(status));
                 });
  return future;
}

Status TestServer::Shutdown(std::chrono::milliseconds limit) {
  auto future = StartShutdown(limit);
  // The extra ten seconds let the context's own limit act first: a 5 s limit waits up to 15 s.
  if (future.wait_for(limit + std::chrono::seconds(10)) != std::future_status::ready) {
    return platform::Fail("test server: Shutdown did not return");
  }
  return future.get();
}

std::optional<Status> TestServer::ServeResult(std::chrono::milliseconds timeout) {
  if (impl_->served_future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return impl_->served_future.get();
}

}  // namespace test_support
