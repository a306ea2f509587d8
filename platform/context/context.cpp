#include "platform/context/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::context {

struct Context::State {
  mutable std::mutex mu;
  std::optional<Error> err;                                           // guarded by mu
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                               // guarded by mu
  bool never_ends = false;                    // the background context; set before it is shared
  std::shared_ptr<asio::steady_timer> timer;  // deadline timer, used on its executor only
};

Context::Context() : state_(std::make_unique<State>()) {}

Context::~Context() {
  if (state_->timer) {
    // The timer belongs to its executor; cancel it there so its wait completes and frees it.
    auto timer = std::move(state_->timer);
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

Context::Ptr Context::Background() {
  static const Ptr background = [] {
    std::shared_ptr<Context> ctx(new Context());
    ctx->state_->never_ends = true;
    return ctx;
  }();
  return background;
}

std::shared_ptr<Context> Context::MakeChild(const Ptr& parent) {
  std::shared_ptr<Context> child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  if (parent->state_->never_ends) {
    child->state_->never_ends = true;  // until WithCancel/WithDeadline clears it
    return child;
  }
  std::weak_ptr<const Context> weak = child;
  child->parent_subscription_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) c->End(*parent_raw->Err());
  });
  return child;
}

std::shared_ptr<Context> Context::WithCancel(const Ptr& parent) {
  auto child = MakeChild(parent);
  child->state_->never_ends = false;
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const Ptr& parent, Clock::time_point deadline,
                                               asio::any_io_executor executor) {
  auto child = WithCancel(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;  // parent's is earlier
  child->deadline_ = deadline;
  if (deadline <= Clock::now()) {
    child->End(Error::DeadlineExceeded());
    return child;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  std::weak_ptr<const Context> weak = child;
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the context is gone
    if (auto c = weak.lock()) c->End(Error::DeadlineExceeded());
  });
  child->state_->timer = std::move(timer);
  return child;
}

bool Context::Done() const {
  if (state_->never_ends) return false;
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  if (state_->never_ends) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::End(Error cause) const {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->never_ends || state_->err) return;
    state_->err = std::move(cause);
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Subscription(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::Unsubscribe(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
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
