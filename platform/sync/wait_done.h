// Waiting for the end of a context, alone or against an event: the coroutine parks on an Event
// that the context's OnDone callback sets, so no timer or Asio object is involved and the end may
// come from any thread.
//
// Thread safety: any number of coroutines may wait on one context, each on its own Event.
#pragma once

#include <memory>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/sync/event.h"

namespace platform::sync {

// Completes once `ctx` has ended (at once when it already has) with its error: Canceled or
// DeadlineExceeded. Resumes on the calling coroutine's executor.
// REQUIRES: `ctx` ends at some point; the wait cannot be cancelled otherwise.
Awaitable<Error> WaitDone(context::Context::Ptr ctx);

// Completes once `event` is set or `ctx` has ended, whichever comes first (at once when either
// already happened); the caller tells which from its own state and ctx->Err(). The event is
// shared with the context's callback, which may still run on another thread after the wait
// completed: pass the object that owns it through the aliasing constructor,
// `std::shared_ptr<Event>(waiter, &waiter->event)`.
// REQUIRES: nothing else waits on `event`.
Awaitable<void> WaitSetOrDone(const context::Context::Ptr& ctx, std::shared_ptr<Event> event);

}  // namespace platform::sync
