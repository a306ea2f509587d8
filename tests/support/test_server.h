// An in-process HTTP server for socket tests: the real platform::http::Server on 127.0.0.1 and a
// free port, run on event loops of its own (two loops, one thread each; connections alternate
// between them, the listener and shutdown run on the first).
//
//   test_support::TestServer server(handler);
//   auto reply = test_support::Fetch(server.port(), "GET", "/");
//
// The constructor returns once the server listens (it fails the calling test when it cannot).
// The destructor shuts the server down gracefully (waiting at most a few seconds for requests
// still running), then stops and joins its threads. Handlers run on those threads: a handler
// that waits for the test should await something the test ends (sync::WaitDone on a context
// the test cancels), never block its thread.
//
// Thread safety: every method may be called from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace test_support {

class TestServer {
 public:
  // `overrides` may set time-outs, limits and shutdown tuning; its addr and handler are ignored.
  explicit TestServer(platform::http::Handler handler,
                      platform::http::ServerOptions overrides = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;

  // Runs a graceful shutdown whose context ends `limit` from now and returns its outcome.
  platform::Status Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same, without waiting: the future gives Shutdown's outcome.
  std::future<platform::Status> StartShutdown(std::chrono::milliseconds limit);
  // What ListenAndServe returned, once it has (nullopt when it is still serving after `timeout`).
  std::optional<platform::Status> ServeResult(std::chrono::milliseconds timeout);

  platform::http::Server& server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
