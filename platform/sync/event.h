// A one-shot event that one coroutine waits for and any thread may set: the one way in this tree
// to park a coroutine until something happens elsewhere (a pool handing over a connection, a
// context ending, a lock coming free, a connection stopping). The handover goes through the
// event's mutex, so no Asio object is touched from a foreign thread, and the waiter resumes on its
// own executor.
//
// An event that is waited for again (one per request on a connection, say) is Reset between the
// rounds.
//
// Thread safety: Set may be called from any thread, any number of times; Wait by one coroutine at
// a time; Reset only between rounds, as its REQUIRES says.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>

#include "platform/asio/asio.h"

namespace platform::sync {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and resumes the waiter, if any, on its own executor.
  void Set() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->Resume();
  }

  // Clears the event, so that the next Wait waits for the next Set.
  // REQUIRES: no coroutine waits, and no Set meant for the earlier round can still come.
  void Reset() {
    std::lock_guard lock(mu_);
    set_ = false;
  }

  // Completes once Set has been called (at once when it already was).
  // REQUIRES: the event outlives the wait, and only one coroutine waits.
  Awaitable<void> Wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(mu_);
            if (!set_) {
              waiter_ = std::move(waiter);
              return;
            }
          }
          waiter->Resume();
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void Resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  std::mutex mu_;
  bool set_ = false;                // guarded by mu_
  std::unique_ptr<Waiter> waiter_;  // guarded by mu_
};

}  // namespace platform::sync
