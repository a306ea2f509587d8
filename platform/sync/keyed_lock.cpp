#include "platform/sync/keyed_lock.h"

#include "platform/sync/event.h"
#include "platform/sync/wait_done.h"

namespace platform::sync {

// A parked Acquire, woken by the grant of the lock or by the end of its context (or both: the
// event is set once and the rest is ignored). Wakers reach it through a shared_ptr, so a late
// wake-up never touches a finished waiter.
struct KeyedLock::Waiter {
  Event woken;
  bool granted = false;  // guarded by KeyedLock::mu_
};

void KeyedLock::Wake(const std::shared_ptr<Waiter>& w) { w->woken.Set(); }

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::exchange(other.lock_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void KeyedLock::Guard::Release() {
  if (lock_ == nullptr) return;
  std::exchange(lock_, nullptr)->Unlock(key_);
}

Awaitable<Result<KeyedLock::Guard>> KeyedLock::Acquire(const context::Context::Ptr& ctx,
                                                       std::string key) {
  if (auto err = ctx->Err()) co_return Fail(*err);
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = held_.try_emplace(key);
    if (inserted) co_return Guard(this, std::move(key));
    waiter = std::make_shared<Waiter>();
    it->second.waiters.push_back(waiter);
  }
  co_await WaitSetOrDone(ctx, std::shared_ptr<Event>(waiter, &waiter->woken));
  std::lock_guard lock(mu_);
  if (waiter->granted) co_return Guard(this, std::move(key));
  // Not granted, so the context has ended (both causes of a wake-up last).
  auto& queue = held_[key].waiters;
  std::erase(queue, waiter);
  co_return Fail(*ctx->Err());
}

std::optional<KeyedLock::Guard> KeyedLock::TryAcquire(std::string key) {
  std::lock_guard lock(mu_);
  if (!held_.try_emplace(key).second) return std::nullopt;
  return Guard(this, std::move(key));
}

void KeyedLock::Unlock(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  auto& queue = it->second.waiters;
  if (queue.empty()) {
    held_.erase(it);
    return;
  }
  auto next = std::move(queue.front());
  queue.pop_front();
  next->granted = true;  // ownership passes straight to the next waiter
  Wake(next);
}

}  // namespace platform::sync
