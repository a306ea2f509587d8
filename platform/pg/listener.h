// A session of its own that LISTENs on one channel, for processes woken by NOTIFY. It is not
// a pooled connection: it stays open, holds no transaction and runs no other statement.
//
//   auto listener = co_await Listener::Open(config, io, ctx, "canal");
//   while ((co_await (*listener)->Wait(ctx)).has_value()) { ... wake ... }
//
// Notifications that arrive while nobody waits are counted and make the next Wait return at
// once; their payloads are not kept (a wake-up is all they say).
//
// Thread safety: one coroutine at a time uses a Listener, on the executor it was opened with.
#pragma once

#include <memory>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/config.h"

namespace platform::pg {

class Listener {
 public:
  // Connects as Connection::Open does and runs LISTEN on `channel`. REQUIRES: `channel` is a
  // plain identifier (letters, digits, '_'), written into the statement as it is.
  static Awaitable<Result<std::unique_ptr<Listener>>> Open(const Config& config,
                                                           asio::any_io_executor io,
                                                           context::Context::Ptr ctx,
                                                           std::string channel);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Completes with success once at least one notification has arrived since the last call,
  // with `ctx`'s error when it ends first, or with an error when the session is lost (open a
  // new Listener then).
  Awaitable<Status> Wait(const context::Context::Ptr& ctx);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pg
