#include "platform/context/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/intrusive/set.hpp>
#include <utility>
#include <vector>

namespace platform::context {

// The contexts of one execution context (an event loop) whose deadlines someone waits for,
// earliest first, and one timer for the earliest. It replaces a timer per context: a request's
// context made a steady_timer, armed it, and cancelled it through a posted handler when it was
// destroyed, which cost allocations, two handler runs and often a timerfd reprogramming per
// request. Here entering and leaving the queue is a tree insertion and removal under a mutex, and
// the timer is reprogrammed only when a new deadline is the earliest, or when the queue empties
// (then it is cancelled, so that an io_context that has nothing else to do can return from run).
//
// Thread safety: Add and Remove may be called from any thread; the timer is only touched under
// mu_, and its handler takes mu_ too.
class DeadlineQueue final : public asio::execution_context::service {
 public:
  using key_type = DeadlineQueue;
  static inline asio::execution_context::id id;

  explicit DeadlineQueue(asio::execution_context& owner) : service(owner) {}

  static DeadlineQueue& For(const asio::any_io_executor& executor) {
    return asio::use_service<DeadlineQueue>(asio::query(executor, asio::execution::context));
  }

  // Enters `ctx`, whose deadline_ is set, to be ended at that deadline. The timer runs on
  // `executor` (the first one given; all share the execution context).
  void Add(const Context& ctx, const asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    if (shut_down_) {
      std::lock_guard ctx_lock(ctx.mu_);  // the queue's lock, then a context's: never the reverse
      ctx.queue_ = nullptr;
      return;
    }
    if (ctx.queue_hook_.is_linked()) return;
    entries_.insert(const_cast<Context&>(ctx));  // only the mutable hook is touched
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || *ctx.deadline_ < armed_at_) ArmLocked(*ctx.deadline_);
  }

  void Remove(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (!ctx.queue_hook_.is_linked()) return;
    entries_.erase(entries_.iterator_to(const_cast<Context&>(ctx)));
    if (entries_.empty() && armed_) {
      timer_->cancel();
      armed_ = false;
    }
  }

 private:
  struct EarlierDeadline {
    bool operator()(const Context& a, const Context& b) const {
      return *a.deadline_ < *b.deadline_;
    }
  };
  using Entries = boost::intrusive::multiset<
      Context,
      boost::intrusive::member_hook<Context, boost::intrusive::set_member_hook<>,
                                    &Context::queue_hook_>,
      boost::intrusive::compare<EarlierDeadline>>;

  // The io_context is going away: the contexts still waiting forget the queue, so that their
  // destruction later does not reach it.
  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (Context& ctx : entries_) {
      std::lock_guard ctx_lock(ctx.mu_);
      ctx.queue_ = nullptr;
    }
    entries_.clear();
    timer_.reset();
  }

  // REQUIRES: mu_ held.
  void ArmLocked(Clock::time_point when) {
    armed_ = true;
    armed_at_ = when;
    timer_->expires_at(when);  // a wait still pending completes as cancelled
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Fire();
    });
  }

  // Ends every context whose deadline has come and arms the timer for the next one.
  void Fire() {
    std::vector<std::shared_ptr<const Context>> due;
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;
      armed_ = false;
      const auto now = Clock::now();
      while (!entries_.empty() && *entries_.begin()->deadline_ <= now) {
        const Context& ctx = *entries_.begin();
        entries_.erase(entries_.begin());
        // A context whose last owner is letting it go is being destroyed; it is not ended.
        if (auto alive = ctx.weak_from_this().lock()) due.push_back(std::move(alive));
      }
      if (!entries_.empty()) ArmLocked(*entries_.begin()->deadline_);
    }
    for (const auto& ctx : due) ctx->End(Error::Kind::kDeadlineExceeded);
  }

  std::mutex mu_;
  Entries entries_;                          // guarded by mu_
  std::optional<asio::steady_timer> timer_;  // guarded by mu_
  bool armed_ = false;                       // guarded by mu_
  Clock::time_point armed_at_;               // guarded by mu_
  bool shut_down_ = false;                   // guarded by mu_
};

Context::~Context() {
  DeadlineQueue* queue;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
  }
  if (queue != nullptr) queue->Remove(*this);
}

Context::Ptr Context::Background() {
  static const Ptr background = [] {
    auto ctx = std::make_shared<Context>(PrivateTag{});
    ctx->never_ends_ = true;
    return ctx;
  }();
  return background;
}

std::shared_ptr<Context> Context::MakeChild(const Ptr& parent) {
  auto child = std::make_shared<Context>(PrivateTag{});
  InitChild(*child, parent);
  return child;
}

void Context::InitChild(Context& child, const Ptr& parent) {
  child.parent_ = parent;
  child.deadline_ = parent->deadline_;
  child.deadline_executor_ = parent->deadline_executor_;
  if (parent->never_ends_) {
    child.never_ends_ = true;  // until WithCancel/WithDeadline clears it
    return;
  }
  // The parent keeps a weak link to the child rather than a callback: no allocation, and a
  // child being destroyed as the parent ends is simply skipped.
  uint64_t id = parent->AddChild(child.weak_from_this());
  child.parent_subscription_ = Subscription(parent, id);
}

std::shared_ptr<Context> Context::WithCancel(const Ptr& parent) {
  auto child = MakeChild(parent);
  child->never_ends_ = false;
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const Ptr& parent, Clock::time_point deadline,
                                               asio::any_io_executor executor) {
  auto child = WithCancel(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // parent's is earlier
  child->deadline_ = deadline;
  child->deadline_executor_ = std::move(executor);
  if (deadline <= Clock::now()) child->End(Error::Kind::kDeadlineExceeded);
  return child;
}

bool Context::ExpiredLocked() const { return deadline_ && *deadline_ <= Clock::now(); }

bool Context::Done() const {
  if (never_ends_) return false;
  std::lock_guard lock(mu_);
  return err_.has_value() || ExpiredLocked();
}

std::optional<Error> Context::Err() const {
  if (never_ends_) return std::nullopt;
  Error::Kind kind;
  {
    std::lock_guard lock(mu_);
    if (err_) {
      kind = *err_;
    } else if (ExpiredLocked()) {
      kind = Error::Kind::kDeadlineExceeded;
    } else {
      return std::nullopt;
    }
  }
  return kind == Error::Kind::kDeadlineExceeded ? Error::DeadlineExceeded() : Error::Canceled();
}

void Context::End(Error::Kind cause) const {
  Callbacks callbacks;
  Children children;
  DeadlineQueue* queue = nullptr;
  {
    std::lock_guard lock(mu_);
    if (never_ends_ || err_) return;
    // A deadline that has passed is the cause, whether or not its timer has fired yet: Done()
    // has been reporting it already.
    err_ = ExpiredLocked() ? Error::Kind::kDeadlineExceeded : cause;
    cause = *err_;
    callbacks.swap(callbacks_);
    children.swap(children_);
    queue = std::exchange(queue_, nullptr);  // an ended context never needs its queue again
  }
  if (queue != nullptr) queue->Remove(*this);
  for (auto& [id, child] : children) {
    if (auto c = child.lock()) c->End(cause);
  }
  for (auto& [id, fn] : callbacks) fn();
}

uint64_t Context::AddChild(std::weak_ptr<const Context> child) const {
  Error::Kind ended;
  {
    std::lock_guard lock(mu_);
    if (!err_ && !ExpiredLocked()) {
      uint64_t id = next_id_++;
      children_.emplace_back(id, std::move(child));
      return id;
    }
    ended = err_.value_or(Error::Kind::kDeadlineExceeded);
  }
  if (auto c = child.lock()) c->End(ended);
  return 0;
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  if (never_ends_) return {};
  uint64_t id = 0;
  DeadlineQueue* enter = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!err_ && !ExpiredLocked()) {
      id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      // Someone waits for the end now: the deadline must end the context on time.
      if (deadline_ && queue_ == nullptr && deadline_executor_) {
        queue_ = enter = &DeadlineQueue::For(deadline_executor_);
      }
    }
  }
  if (id == 0) {
    End(Error::Kind::kDeadlineExceeded);  // no effect when it had ended; else its deadline passed
    fn();
    return {};
  }
  // Entered outside mu_: the queue's lock is never taken while a context's is held.
  if (enter != nullptr) enter->Add(*this, deadline_executor_);
  return Subscription(weak_from_this(), id);
}

void Context::Unsubscribe(uint64_t id) const {
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->first == id) {
      children_.erase(it);
      return;
    }
  }
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unsubscribe(id_);
  ctx_.reset();
  id_ = 0;
}

struct CancellationBridge::Shared {
  asio::cancellation_signal signal;
  bool alive = true;  // false once the bridge is destroyed; touched on the executor only
};

CancellationBridge::CancellationBridge(const Context::Ptr& ctx, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()) {
  subscription_ = ctx->OnDone([shared = shared_, executor] {
    asio::post(executor, [shared] {
      if (shared->alive) shared->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

CancellationBridge::~CancellationBridge() {
  subscription_.Reset();
  shared_->alive = false;
}

asio::cancellation_slot CancellationBridge::slot() { return shared_->signal.slot(); }

}  // namespace platform::context
