#include "platform/sync/keyed_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace platform::sync {

// A parked Acquire. Its timer never expires by itself; cancelling it wakes the waiter. Wakers
// reach it through a shared_ptr, so a late wake-up never touches a finished waiter.
struct KeyedLock::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;  // guarded by KeyedLock::mu_
};

void KeyedLock::Wake(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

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
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = held_.try_emplace(key);
    if (inserted) co_return Guard(this, std::move(key));
    waiter = std::make_shared<Waiter>(executor);
    it->second.waiters.push_back(waiter);
  }
  auto subscription = ctx->OnDone([waiter] { Wake(waiter); });
  for (;;) {
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (waiter->granted) co_return Guard(this, std::move(key));
    if (auto err = ctx->Err()) {
      auto& queue = held_[key].waiters;
      std::erase(queue, waiter);
      co_return Fail(*err);
    }
    waiter->timer.expires_at(asio::steady_timer::time_point::max());  // a stray wake-up
  }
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
