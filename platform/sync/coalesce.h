// Coalescer: runs asynchronous work at most once at a time per key, and lets every caller that
// arrives while a run is in flight share one run after it.
//
// A caller of Run(ctx, key, work) is served by a run that began after it called: when no run of
// `key` is in flight, its own run starts at once; otherwise it joins the run queued behind the one
// in flight (queuing it, with its `work`, when it is the first to wait), which starts when the run
// in flight ends and serves all of its callers with one result. Use it for idempotent work that
// many callers need done "now or later, not before I asked": a script that creates what is
// missing, a refresh of a cache.
//
// A caller whose context ends first leaves with its context's error. A run that no caller waits
// for any more has its context cancelled; a queued run that nobody waits for never starts. A run
// is a coroutine of its own, detached on the executor of the caller that started it, so it may
// outlive its callers and the Coalescer (so may callers still waiting): `work` must own (or keep
// alive) what it uses.
//
// Thread safety: Run may be called from any strand or thread, Counts from any thread. The
// internal mutex is never held across a suspension.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace platform::sync {

class Coalescer {
 public:
  // The work of one run, given the run's own context: a child of Background that is cancelled
  // once no caller waits for the run, never one of the callers' contexts.
  using Work = std::function<Awaitable<Status>(const context::Context::Ptr& run_ctx)>;

  // What the Coalescer did since it was made.
  struct Stats {
    uint64_t runs = 0;      // runs started, each serving one caller or more
    uint64_t shared = 0;    // callers that joined a run another caller was already waiting for
    uint64_t failures = 0;  // runs whose work ended with an error
  };

  Coalescer();
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Waits for a run of `key` that began after this call and returns its result, or the
  // context's error when `ctx` ends first (at once when it already has; nothing runs then).
  Awaitable<Status> Run(const context::Context::Ptr& ctx, std::string key, Work work);

  Stats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the runs in flight
};

}  // namespace platform::sync
