// Waiting for the end of a context: the coroutine parks on an Event that the context's OnDone
// callback sets, so no timer or Asio object is involved and the end may come from any thread.
//
// Thread safety: any number of coroutines may wait on one context, each on its own Event.
#pragma once

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace platform::sync {

// Completes once `ctx` has ended (at once when it already has) with its error: Canceled or
// DeadlineExceeded. Resumes on the calling coroutine's executor.
// REQUIRES: `ctx` ends at some point; the wait cannot be cancelled otherwise.
Awaitable<Error> WaitDone(context::Context::Ptr ctx);

}  // namespace platform::sync
