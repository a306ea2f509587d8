// The slice of Boost.Asio that the platform's public headers use: an executor, awaitables and the
// coroutine helpers. Heavier headers (sockets, Beast) stay inside the .cpp files that need them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace platform {

template <class T = void>
using Awaitable = asio::awaitable<T>;

// An awaitable that completes at once: what a function that hands back an awaitable returns when
// it has finished before anything had to be awaited.
inline Awaitable<void> Completed() { co_return; }

}  // namespace platform
