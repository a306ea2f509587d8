// Request-scoped contexts: a deadline, a cancellation signal and a few values, carried together
// across API boundaries so that every wait of a request can race against its end.
//
// Contexts form a tree. A child ends when its parent ends, when its own deadline passes, or when
// it is cancelled; it never ends its parent. Once ended, a context stays ended and Err() keeps
// the first cause.
//
// A deadline costs no timer of its own: Done() and Err() compare it with the clock, and only a
// context that has OnDone callbacks is entered in its executor's deadline queue (one timer per
// io_context, see context.cpp), which ends it at the deadline. A request's context that nobody
// waits on (a reply written without suspending) therefore never touches a timer.
//
// Thread safety: every method may be called from any thread. Callbacks registered with OnDone run
// on the thread that ends the context (the deadline executor's thread for deadlines), with no
// lock held.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set_hook.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/asio/asio.h"
#include "platform/base/error.h"

namespace platform::context {

using Clock = std::chrono::steady_clock;

// A typed key for a context value. Keys compare by address: define each as a static object.
//   inline const Key<std::string> kRequestIdKey;
template <class T>
struct Key {};

class DeadlineQueue;

class Context : public std::enable_shared_from_this<Context> {
  struct PrivateTag {};

 public:
  using Ptr = std::shared_ptr<const Context>;

  // The root: never ends, has no deadline and no values.
  static Ptr Background();

  // A child that ends when Cancel() is called on it, or with its parent.
  static std::shared_ptr<Context> WithCancel(const Ptr& parent);

  // A child that ends at `deadline` with DeadlineExceeded, or earlier by Cancel() or its parent.
  // OnDone callbacks of the child (and of its descendants) run at the deadline on `executor`.
  // An earlier parent deadline stays in force.
  // REQUIRES: the child and its descendants are destroyed before `executor`'s io_context.
  static std::shared_ptr<Context> WithDeadline(const Ptr& parent, Clock::time_point deadline,
                                               asio::any_io_executor executor);
  static std::shared_ptr<Context> WithTimeout(const Ptr& parent, Clock::duration timeout,
                                              asio::any_io_executor executor) {
    return WithDeadline(parent, Clock::now() + timeout, std::move(executor));
  }

  // A child that carries `value` under `key` and otherwise behaves as its parent.
  template <class T>
  static Ptr WithValue(const Ptr& parent, const Key<T>& key, T value) {
    // The value lives in the same allocation as the context.
    auto child = std::make_shared<WithValueOf<T>>(PrivateTag{}, std::move(value));
    child->value_key_ = &key;
    child->value_ = &child->value;
    InitChild(*child, parent);
    return child;
  }

  explicit Context(PrivateTag) {}  // for make_shared only
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with Canceled (DeadlineExceeded when its deadline has passed already). No
  // effect when it has already ended.
  void Cancel() const { End(Error::Kind::kCanceled); }

  // True once the context has ended or its deadline has passed.
  bool Done() const;
  // Empty while the context runs; afterwards Error::Canceled() or Error::DeadlineExceeded().
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value stored under `key` by this context or the nearest ancestor, or nullptr.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      if (c->value_key_ == &key) return static_cast<const T*>(c->value_);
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
  friend class DeadlineQueue;
  template <class T>
  struct WithValueOf;

  // Most contexts have at most a couple of callbacks and children: those need no allocation.
  using Callbacks = boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 2>;
  using Children =
      boost::container::small_vector<std::pair<uint64_t, std::weak_ptr<const Context>>, 2>;

  static std::shared_ptr<Context> MakeChild(const Ptr& parent);
  static void InitChild(Context& child, const Ptr& parent);
  // Ends with `cause`, or with kDeadlineExceeded when the deadline has passed. Runs the
  // callbacks and ends the children, outside the lock.
  void End(Error::Kind cause) const;
  bool ExpiredLocked() const;
  uint64_t AddChild(std::weak_ptr<const Context> child) const;
  void Unsubscribe(uint64_t id) const;

  Ptr parent_;
  std::optional<Clock::time_point> deadline_;
  // Where the deadline's callbacks run: the executor given with the deadline in force.
  asio::any_io_executor deadline_executor_;
  const void* value_key_ = nullptr;
  const void* value_ = nullptr;
  bool never_ends_ = false;  // the background context and its value-only descendants

  mutable std::mutex mu_;
  mutable std::optional<Error::Kind> err_;  // guarded by mu_
  mutable Callbacks callbacks_;             // guarded by mu_
  mutable Children children_;               // guarded by mu_
  mutable uint64_t next_id_ = 1;            // guarded by mu_
  // The deadline queue this context was entered in (see OnDone), until it ends or the queue's
  // io_context shuts down; guarded by mu_.
  mutable DeadlineQueue* queue_ = nullptr;
  // The queue's link; guarded by the queue's mutex.
  mutable boost::intrusive::set_member_hook<> queue_hook_;
  Subscription parent_subscription_;
};

template <class T>
struct Context::WithValueOf final : Context {
  WithValueOf(PrivateTag tag, T v) : Context(tag), value(std::move(v)) {}
  const T value;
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
