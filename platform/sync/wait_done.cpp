#include "platform/sync/wait_done.h"

#include <memory>

#include "platform/sync/event.h"

namespace platform::sync {

Awaitable<Error> WaitDone(context::Context::Ptr ctx) {
  // Shared with the callback: a context ending on another thread may still be running the
  // callback while this coroutine resumes and drops its own reference.
  auto ended = std::make_shared<Event>();
  auto subscription = ctx->OnDone([ended] { ended->Set(); });
  co_await ended->Wait();
  co_return *ctx->Err();
}

}  // namespace platform::sync
