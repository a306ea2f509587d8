/*
 * Under one mutex a caller either starts a detached coroutine for an idle key or attaches to the
 * run queued behind the current one, then parks on its own event. The detached coroutine drains
 * the key: it does the work without the lock, stores the result under it, promotes the queued run
 * and then wakes the listeners. A woken caller takes the mutex again to tell a result from an
 * ended context, and the last to give up withdraws or cancels the run.
 */
#include "platform/sync/coalesce.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/wait_done.h"

namespace platform::sync {

using context::Context;

namespace {

void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// One run, shared by every caller it serves.
struct OneRun {
  explicit OneRun(Coalescer::Work w) : work(std::move(w)) {}
  Coalescer::Work work;
  // Ended when no caller waits any more, so that abandoned work stops.
  std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());
  // Guarded by State::mu:
  int waiters = 0;
  bool finished = false;
  Status result;
  std::vector<std::shared_ptr<Event>> listeners;
};

}  // namespace

struct Coalescer::State {
  // Per key: the run in flight and the one queued behind it. An entry exists only while a run
  // does.
  struct Slot {
    std::shared_ptr<OneRun> running;
    std::shared_ptr<OneRun> next;
  };

  std::mutex mu;
  std::map<std::string, Slot, std::less<>> slots;  // guarded by mu

  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> shared{0};
  std::atomic<uint64_t> failures{0};

  // Runs `run`, then every run queued behind it for `key`, until none is left.
  static Awaitable<void> Execute(std::shared_ptr<State> state, std::string key,
                                 std::shared_ptr<OneRun> run);
};

Awaitable<void> Coalescer::State::Execute(std::shared_ptr<State> state, std::string key,
                                          std::shared_ptr<OneRun> run) {
  while (run) {
    bump(state->runs);
    Status result = co_await run->work(run->ctx);
    if (!result) bump(state->failures);
    std::vector<std::shared_ptr<Event>> listeners;
    std::shared_ptr<OneRun> next;
    {
      std::lock_guard lock(state->mu);
      run->finished = true;
      run->result = std::move(result);
      listeners.swap(run->listeners);
      // The entry still exists here: callers that give up clear only its queued run, and erasing
      // is left to this coroutine.
      auto& slot = state->slots[key];
      slot.running.reset();
      if (slot.next) {
        next = std::move(slot.next);
        slot.running = next;
      } else {
        state->slots.erase(key);
      }
    }
    // Woken only after the result is stored, and outside mu, which a woken caller takes next.
    for (auto& listener : listeners) listener->Set();
    run = std::move(next);
  }
}

Coalescer::Coalescer() : state_(std::make_shared<State>()) {}
Coalescer::~Coalescer() = default;

Awaitable<Status> Coalescer::Run(const Context::Ptr& ctx, std::string key, Work work) {
  if (auto err = ctx->Err()) co_return Fail(*err);
  std::shared_ptr<State> state = state_;  // the Coalescer may go while this caller waits
  auto listener = std::make_shared<Event>();
  std::shared_ptr<OneRun> run;
  bool start = false;
  {
    std::lock_guard lock(state->mu);
    auto& slot = state->slots[key];
    if (!slot.running) {
      slot.running = std::make_shared<OneRun>(std::move(work));
      run = slot.running;
      start = true;
    } else {
      // Only the first caller to queue supplies the work; that of later joiners is dropped.
      if (!slot.next) slot.next = std::make_shared<OneRun>(std::move(work));
      run = slot.next;
    }
    // With A in flight, B queues a run at 0 waiters and counts nothing; C then finds 1 waiter and
    // raises shared to 1.
    if (run->waiters > 0) bump(state->shared);
    ++run->waiters;
    run->listeners.push_back(listener);
  }
  if (start) {
    asio::co_spawn(co_await asio::this_coro::executor, State::Execute(state, key, run),
                   asio::detached);
  }
  co_await WaitSetOrDone(ctx, listener);

  std::shared_ptr<Context> abandoned;
  {
    std::lock_guard lock(state->mu);
    // A stored result wins even when the caller's context has ended as well.
    if (run->finished) co_return run->result;
    std::erase(run->listeners, listener);
    if (--run->waiters == 0) {
      auto it = state->slots.find(key);
      // Matches only while the run is still queued; once Execute has promoted it, its context is
      // cancelled instead. Removing it here keeps a later caller from joining an abandoned run.
      if (it != state->slots.end() && it->second.next == run) {
        it->second.next.reset();  // never started
      } else {
        abandoned = run->ctx;
      }
    }
  }
  if (abandoned) abandoned->Cancel();
  co_return Fail(ctx->Err().value_or(Error::Canceled()));
}

Coalescer::Stats Coalescer::stats() const {
  return {state_->runs.load(std::memory_order_relaxed),
          state_->shared.load(std::memory_order_relaxed),
          state_->failures.load(std::memory_order_relaxed)};
}

}  // namespace platform::sync
