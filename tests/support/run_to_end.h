// Running one coroutine to its end from a plain test: the test's way to call a handler, a body
// read or any other Awaitable without an event loop of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "platform/asio/asio.h"

namespace test_support {

// Runs `task` on an io_context of its own until it finishes, and returns its result; an
// exception escaping the task is thrown here (and fails the test).
//   RunToEnd(handler(w, req));
template <class T>
T RunToEnd(platform::Awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace test_support
