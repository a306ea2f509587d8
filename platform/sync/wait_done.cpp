/*
 * Parks a coroutine on an event that the end of a context also sets.
 */
#include "platform/sync/wait_done.h"

#include <memory>

namespace platform::sync {

Awaitable<Error> WaitDone(context::Context::Ptr ctx) {
  // Nothing else sets this event, so the context has ended on return.
  co_await WaitSetOrDone(ctx, std::make_shared<Event>());
  co_return *ctx->Err();
}

Awaitable<void> WaitSetOrDone(const context::Context::Ptr& ctx, std::shared_ptr<Event> event) {
  auto subscription = ctx->OnDone([event] { event->Set(); });
  co_await event->Wait();
}

}  // namespace platform::sync
