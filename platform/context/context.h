// Request-scoped contexts: a deadline, a cancellation signal and a few values, carried together
// across API boundaries so that every wait of a request can race against its end.
//
// Contexts form a tree. A child ends when its parent ends, when its own deadline passes, or when
// it is cancelled; it never ends its parent. Once ended, a context stays ended and Err() keeps
// the first cause.
//
// Thread safety: every method may be called from any thread. Callbacks registered with OnDone run
// on the thread that ends the context (a timer thread for deadlines), with no lock held.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/asio/asio.h"
#include "platform/base/error.h"

namespace platform::context {

using Clock = std::chrono::steady_clock;

// A typed key for a context value. Keys compare by address: define each as a static object.
//   inline const Key<std::string> kRequestIdKey;
template <class T>
struct Key {};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<const Context>;

  // The root: never ends, has no deadline and no values.
  static Ptr Background();

  // A child that ends when Cancel() is called on it, or with its parent.
  static std::shared_ptr<Context> WithCancel(const Ptr& parent);

  // A child that ends at `deadline` with DeadlineExceeded, or earlier by Cancel() or its parent.
  // The deadline timer runs on `executor`. An earlier parent deadline stays in force.
  static std::shared_ptr<Context> WithDeadline(const Ptr& parent, Clock::time_point deadline,
                                               asio::any_io_executor executor);
  static std::shared_ptr<Context> WithTimeout(const Ptr& parent, Clock::duration timeout,
                                              asio::any_io_executor executor) {
    return WithDeadline(parent, Clock::now() + timeout, std::move(executor));
  }

  // A child that carries `value` under `key` and otherwise behaves as its parent.
  template <class T>
  static Ptr WithValue(const Ptr& parent, const Key<T>& key, T value) {
    auto child = MakeChild(parent);
    child->value_key_ = &key;
    child->value_ = std::make_shared<const T>(std::move(value));
    return child;
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with Canceled. No effect when it has already ended.
  void Cancel() const { End(Error::Canceled()); }

  bool Done() const;
  // Empty while the context runs; afterwards Error::Canceled() or Error::DeadlineExceeded().
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->value_key_ == &key) return static_cast<const T*>(c->value_.get());
    }
    return nullptr;
  }

  // A registration made by OnDone. Destroying it (or calling Reset) before the context ends
  // removes the callback; afterwards it does nothing. Movable, not copyable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Subscription(std::weak_ptr<const Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<const Context> ctx_;
    uint64_t id_ = 0;
  };

  // Calls `fn` once when the context ends. If it has already ended, calls it at once on this
  // thread. `fn` must be short and must not block.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  struct State;
  Context();
  static std::shared_ptr<Context> MakeChild(const Ptr& parent);
  void End(Error cause) const;
  void Unsubscribe(uint64_t id) const;

  Ptr parent_;
  std::optional<Clock::time_point> deadline_;
  const void* value_key_ = nullptr;
  std::shared_ptr<const void> value_;
  std::unique_ptr<State> state_;
  Subscription parent_subscription_;
};

// Turns the end of a context into an Asio cancellation signal emitted on `executor`, so that an
// Asio operation bound to slot() is cancelled (terminal cancellation) when the context ends.
//
//   CancellationBridge bridge(ctx, co_await asio::this_coro::executor);
//   auto [ec] = co_await socket.async_wait(tcp::socket::wait_read,
//       asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
//
// REQUIRES: `executor` is the (strand) executor on which the bound operations are started, and
// the bridge is used from that executor only. The signal fires once: after each wait, check
// ctx->Done() before starting the next one.
class CancellationBridge {
 public:
  CancellationBridge(const Context::Ptr& ctx, asio::any_io_executor executor);
  ~CancellationBridge();
  CancellationBridge(const CancellationBridge&) = delete;
  CancellationBridge& operator=(const CancellationBridge&) = delete;

  asio::cancellation_slot slot();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Context::Subscription subscription_;
};

}  // namespace platform::context
