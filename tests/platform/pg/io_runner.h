// Test helper: an io_context driven by a few threads, and a way to run a coroutine on it from a
// test body and wait for its result.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace pg_test {

class IoRunner {
 public:
  explicit IoRunner(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor NewStrand() { return asio::make_strand(io_); }

  // Starts `make()` (a callable returning an awaitable) on a fresh strand.
  template <class F>
  auto Spawn(F&& make, asio::any_io_executor on = {}) {
    if (!on) on = NewStrand();
    return asio::co_spawn(on, std::forward<F>(make), asio::use_future);
  }

  // Runs `make()` and waits for its result. A coroutine that never finishes is a bug under
  // test: the binary aborts after a generous time-out instead of hanging.
  template <class F>
  auto Run(F&& make, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto future = Spawn(std::forward<F>(make));
    if (future.wait_for(timeout) != std::future_status::ready) {
      std::cerr << "coroutine did not finish within " << timeout.count() << "s\n";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pg_test
