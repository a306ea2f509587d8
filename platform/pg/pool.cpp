/*
 * Shares a bounded set of connections among coroutines. An acquire takes the most recently used
 * idle connection, or queues a waiter and starts background openers for the queue; a returned
 * connection goes to the oldest waiter, or else to the idle list. One mutex guards the lists,
 * counters and waiter results and is not held across a co_await: waiters to wake and connections
 * to close are gathered under it and dealt with after unlocking. total_ covers idle, leased,
 * recovering and still opening connections, and Close waits for it to reach zero.
 */
#include "platform/pg/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "platform/sync/wait_done.h"

namespace platform::pg {
namespace {

using context::Context;
using SteadyClock = std::chrono::steady_clock;

// An idle connection older than this is pinged before it is handed out.
constexpr std::chrono::seconds kPingAfterIdle{1};
// The ping's own bound: an idle connection to a host that has stopped answering costs the caller
// this long, not its whole deadline, before the next connection is tried. A healthy server
// answers an empty query in well under a millisecond.
constexpr std::chrono::seconds kPingTimeout{1};
// How long a connection whose statement was interrupted may take to confirm the cancel and
// become idle again before it is closed instead.
constexpr std::chrono::seconds kRecoverTimeout{5};
// Used when the configured period cannot drive a timer (zero or negative).
constexpr std::chrono::minutes kDefaultHealthCheckPeriod{1};

constexpr std::string_view kClosedPool = "closed pool";

// Observes, when it ends, how long an Acquire took.
class WaitTimer {
 public:
  explicit WaitTimer(metrics::Histogram* waits) : waits_(waits), start_(SteadyClock::now()) {}
  // Running in the destructor, this also records acquires that fail or are cancelled. With no
  // histogram set, nothing is recorded.
  ~WaitTimer() {
    if (waits_) waits_->Observe(std::chrono::duration<double>(SteadyClock::now() - start_).count());
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  metrics::Histogram* waits_;
  SteadyClock::time_point start_;
};

// Runs one statement (`run` starts it on the connection) on a connection leased for it alone.
template <class Run>
auto onLease(Pool& pool, const Context::Ptr& ctx, Run run)
    -> decltype(run(std::declval<Connection&>())) {
  // The lease lives in this coroutine's frame, so the connection goes back to the pool after the
  // statement has finished, whether it succeeded or not.
  auto lease = co_await pool.Acquire(ctx);
  if (!lease) co_return std::unexpected(lease.error());
  co_return co_await run(**lease);
}

int64_t RandomSeconds(int64_t max) {
  if (max <= 0) return 0;
  // One engine per thread, so drawing a number needs no lock. Both ends of the range can come up:
  // a max of 3 gives 0, 1, 2 or 3.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, max)(engine);
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Create(asio::any_io_executor executor, Config config) {
  if (config.pool.max_conns < 1) {
    return Fail("pool_max_conns too small: " + std::to_string(config.pool.max_conns));
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(executor), std::move(config)));
  // Cannot move into the constructor: weak_from_this is empty until a shared_ptr owns the pool.
  pool->StartHealthChecks();
  return pool;
}

Pool::Pool(asio::any_io_executor executor, Config config)
    : config_(std::move(config)),
      io_(executor),
      strand_(asio::make_strand(executor)),
      life_(Context::WithCancel(Context::Background())) {}

// Ends the health loop, which holds life_ by its own pointer and so can still read it once the
// pool is gone.
Pool::~Pool() { life_->Cancel(); }

void Pool::StartHealthChecks() {
  SteadyClock::duration period =
      std::chrono::duration_cast<SteadyClock::duration>(config_.pool.health_check_period);
  if (period <= SteadyClock::duration::zero()) period = kDefaultHealthCheckPeriod;
  asio::co_spawn(strand_, HealthLoop(weak_from_this(), life_, period), asio::detached);
}

// Holds the pool weakly while it sleeps, so the loop does not keep an unused pool alive. The
// strong pointer taken for a check is dropped before the next sleep.
Awaitable<void> Pool::HealthLoop(std::weak_ptr<Pool> weak, Context::Ptr life,
                                 SteadyClock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  context::CancellationBridge bridge(life, executor);
  asio::steady_timer timer(executor);
  while (!life->Done()) {
    timer.expires_after(period);
    co_await timer.async_wait(
        asio::bind_cancellation_slot(bridge.slot(), asio::as_tuple(asio::use_awaitable)));
    if (life->Done()) break;
    auto pool = weak.lock();
    if (!pool) break;
    pool->CheckHealth();
  }
}

// Returns a point in time, not a length. With a lifetime of 3600 s and a jitter of 60 s, a
// connection expires 3600 to 3660 s after it was opened, so connections opened together need not
// expire together. Jitter is cut to whole seconds: less than one second gives none.
SteadyClock::time_point Pool::MaxAge(const Connection& conn) const {
  auto jitter =
      std::chrono::duration_cast<std::chrono::seconds>(config_.pool.max_conn_lifetime_jitter);
  return conn.opened_at() +
         std::chrono::duration_cast<SteadyClock::duration>(config_.pool.max_conn_lifetime) +
         std::chrono::seconds(RandomSeconds(jitter.count()));
}

// Starts no openers for the places it frees: a connection becomes idle only when nobody waits, and
// a waiter queues only when none is idle, so there is no waiter to serve whenever something is
// dropped here.
void Pool::CheckHealth() {
  std::vector<std::unique_ptr<Connection>> to_close;
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    auto max_idle = config_.pool.max_conn_idle_time;
    // Stable, so that the most recently used connection stays last.
    auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const IdleConn& c) {
      return now < c.conn->expires_at() && now - c.since <= max_idle;
    });
    for (auto it = keep; it != idle_.end(); ++it) {
      // Moved out so that the connections are destroyed at the end of the function, after the lock
      // is released.
      to_close.push_back(std::move(it->conn));
      ForgetLocked(wake);
    }
    idle_.erase(keep, idle_.end());
  }
  for (auto& w : wake) w->event.Set();
}

// Reserves a place for each opener before it starts, so concurrent callers cannot exceed max_conns
// together. With 3 waiters, 1 opening, total_ 4 and a limit of 5, it returns 1: opening_ becomes 2
// and total_ 5, which stops the loop. The caller must hold mu_ and pass the count to StartOpeners
// after unlocking.
int Pool::OpenersNeededLocked() {
  int count = 0;
  while (!closed_ && static_cast<int>(waiters_.size()) > opening_ &&
         total_ < config_.pool.max_conns) {
    ++opening_;
    ++total_;
    ++count;
  }
  return count;
}

void Pool::StartOpeners(int count) {
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(strand_, OpenOne(shared_from_this()), asio::detached);
  }
}

Awaitable<void> Pool::OpenOne(std::shared_ptr<Pool> self) {
  // Runs under the pool's life, not a caller's context: a waiter that gives up does not abort the
  // attempt, and the connection serves another waiter or becomes idle.
  auto opened = co_await Connection::Open(self->config_, self->io_, self->life_);
  std::vector<std::shared_ptr<Waiter>> wake;
  std::unique_ptr<Connection> unwanted;
  int openers = 0;
  {
    std::lock_guard lock(self->mu_);
    --self->opening_;
    if (!opened) ++self->open_failed_;
    if (opened) {
      ++self->opened_;
      (*opened)->set_expires_at(self->MaxAge(**opened));
      if (self->closed_) {
        // The pool closed during the attempt. The connection is parked here to be destroyed
        // outside the lock.
        unwanted = std::move(*opened);
        self->ForgetLocked(wake);
      } else {
        self->HandOverLocked(std::move(*opened), wake);
      }
    } else {
      self->ForgetLocked(wake);
      // The oldest waiter learns why; the others keep waiting for further attempts.
      if (!self->waiters_.empty()) {
        auto w = std::move(self->waiters_.front());
        self->waiters_.pop_front();
        w->error = opened.error();
        w->served = true;
        wake.push_back(std::move(w));
      }
      // The failed attempt gave back its place, so the waiters still queued may need a new opener.
      openers = self->OpenersNeededLocked();
    }
  }
  for (auto& w : wake) w->event.Set();
  self->StartOpeners(openers);
}

// Requires mu_. Leaves total_ alone, as the connection stays counted while it changes hands.
// Setting served in the same locked section that removes the waiter is what AwaitHandOver relies
// on.
void Pool::HandOverLocked(std::unique_ptr<Connection> conn,
                          std::vector<std::shared_ptr<Waiter>>& wake) {
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->served = true;
    wake.push_back(std::move(w));
    return;
  }
  idle_.push_back({std::move(conn), SteadyClock::now()});
}

// Requires mu_, and must run once for each connection or attempt that leaves the pool: a missed
// call would take up a place for good and keep Close waiting.
void Pool::ForgetLocked(std::vector<std::shared_ptr<Waiter>>& wake) {
  --total_;
  if (closed_ && total_ == 0) {
    for (auto& w : close_waiters_) wake.push_back(std::move(w));
    close_waiters_.clear();
  }
}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the connection already held before taking the other's; overwriting it would
    // destroy it without lowering total_.
    Reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Pool::Lease::Reset() {
  // Release needs the pool alive, so the lease's share of it is dropped afterwards.
  if (conn_) pool_->Release(std::move(conn_));
  pool_.reset();
}

Awaitable<Result<Pool::Lease>> Pool::Acquire(const Context::Ptr& ctx) {
  auto conn = co_await AcquireConnection(ctx);
  if (!conn) co_return std::unexpected(conn.error());
  co_return Lease(shared_from_this(), std::move(*conn));
}

Awaitable<Result<std::unique_ptr<Connection>>> Pool::AcquireConnection(const Context::Ptr& ctx) {
  WaitTimer timer(waits_.load(std::memory_order_relaxed));
  while (true) {
    if (auto err = ctx->Err()) co_return Fail(*err);
    std::unique_ptr<Connection> conn;
    std::shared_ptr<Waiter> waiter;
    std::vector<std::unique_ptr<Connection>> expired;
    std::vector<std::shared_ptr<Waiter>> wake;
    bool closed = false, ping = false;
    int openers = 0;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      auto now = SteadyClock::now();
      while (!closed && !idle_.empty()) {
        // Taken from the back, the most recently used end, so that surplus connections stay unused
        // at the front and reach the idle limit.
        IdleConn candidate = std::move(idle_.back());
        idle_.pop_back();
        if (now >= candidate.conn->expires_at() ||
            now - candidate.since > config_.pool.max_conn_idle_time) {
          expired.push_back(std::move(candidate.conn));
          ForgetLocked(wake);
          continue;
        }
        // With the one-second threshold, a connection idle for 0.4 s is handed out as it is, and
        // one idle for 3 s is pinged first.
        ping = now - candidate.since > kPingAfterIdle;
        conn = std::move(candidate.conn);
        break;
      }
      if (!closed && !conn) {
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
        openers = OpenersNeededLocked();
      }
    }
    // Closes the expired connections outside the lock and before any wait.
    expired.clear();
    for (auto& w : wake) w->event.Set();
    if (closed) co_return Fail(std::string(kClosedPool));
    StartOpeners(openers);

    if (waiter) co_return co_await AwaitHandOver(ctx, waiter);

    if (ping) {
      auto ping_ctx = Context::WithTimeout(ctx, kPingTimeout, co_await asio::this_coro::executor);
      auto pinged = co_await conn->Exec(ping_ctx, "-- ping");
      if (!pinged) {
        // Looks at the caller's ctx, not ping_ctx, to tell a caller that left from a ping that ran
        // out of its own second.
        if (auto err = ctx->Err()) {
          // The caller left: the connection may be sound, and recovering it is the pool's work.
          Release(std::move(conn));
          co_return Fail(*err);
        }
        Discard(std::move(conn));  // no answer in time, or a broken connection
        continue;                  // replaced by another connection
      }
    }
    co_return conn;
  }
}

Awaitable<Result<std::unique_ptr<Connection>>> Pool::AwaitHandOver(const Context::Ptr& ctx,
                                                                   std::shared_ptr<Waiter> waiter) {
  // The pointer refers to the event but shares ownership of the whole waiter, so the event cannot
  // outlive its storage.
  co_await sync::WaitSetOrDone(ctx, std::shared_ptr<sync::Event>(waiter, &waiter->event));
  std::unique_ptr<Connection> conn;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    // Not served means still queued, since both change together under mu_; the find therefore
    // succeeds. Unless it is removed here, a later connection would be handed to a waiter that has
    // gone.
    if (!waiter->served) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      failure = ctx->Err().value_or(Error::Canceled());
    } else if (waiter->error) {
      failure = std::move(waiter->error);
    } else {
      conn = std::move(waiter->conn);
    }
  }
  if (conn && ctx->Done()) {
    // Handed over just as the context ended: the caller gets the context's error.
    Release(std::move(conn));
    failure = ctx->Err();
  }
  if (failure) co_return Fail(std::move(*failure));
  co_return conn;
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  // An expired connection is neither recovered nor reused, even when it is otherwise sound.
  const bool fresh = SteadyClock::now() < conn->expires_at();
  std::vector<std::shared_ptr<Waiter>> wake;
  int openers = 0;
  bool recover = false;
  {
    std::lock_guard lock(mu_);
    if (conn->NeedsRecovery() && fresh && !closed_) {
      // Still counted among the open connections, and not free, until it is back.
      ++recovering_;
      recover = true;
    } else if (conn->Reusable() && fresh && !closed_) {
      HandOverLocked(std::move(conn), wake);
    } else {
      ForgetLocked(wake);
      // The closed connection frees a place, which a waiter held back by max_conns may now use.
      openers = OpenersNeededLocked();
    }
  }
  if (recover) {
    asio::co_spawn(strand_, RecoverOne(shared_from_this(), std::move(conn)), asio::detached);
    return;
  }
  for (auto& w : wake) w->event.Set();
  StartOpeners(openers);
  conn.reset();
}

Awaitable<void> Pool::RecoverOne(std::shared_ptr<Pool> self, std::unique_ptr<Connection> conn) {
  // Derived from life_, so closing the pool cuts a recovery short instead of waiting out its time
  // limit.
  auto ctx = Context::WithTimeout(self->life_, kRecoverTimeout, co_await asio::this_coro::executor);
  auto recovered = co_await conn->Recover(ctx);
  {
    std::lock_guard lock(self->mu_);
    --self->recovering_;
    ++(recovered ? self->recovered_ : self->unrecovered_);
  }
  self->Release(std::move(conn));  // back to a waiter or idle, or closed when not recovered
}

// Drops a connection without looking at its state, where Release might spend a recovery on it. Its
// place is freed first, so a waiter can have a replacement opened.
void Pool::Discard(std::unique_ptr<Connection> conn) {
  std::vector<std::shared_ptr<Waiter>> wake;
  int openers = 0;
  {
    std::lock_guard lock(mu_);
    ForgetLocked(wake);
    openers = OpenersNeededLocked();
  }
  for (auto& w : wake) w->event.Set();
  StartOpeners(openers);
  conn.reset();
}

Awaitable<void> Pool::Close() {
  std::vector<std::shared_ptr<Waiter>> failed;
  std::vector<IdleConn> idle;
  std::shared_ptr<Waiter> done;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (auto& w : waiters_) {
        w->served = true;
        w->error = Error(std::string(kClosedPool));
        failed.push_back(std::move(w));
      }
      waiters_.clear();
      idle.swap(idle_);
      // Idle connections leave the count at once: with total_ 5 and 2 idle, 3 remain to be waited
      // for.
      total_ -= static_cast<int>(idle.size());
    }
    // Outside the first-call branch, so a repeated Close also waits for the remaining connections.
    if (total_ > 0) {
      done = std::make_shared<Waiter>();
      close_waiters_.push_back(done);
    }
  }
  // Stops the health loop and cuts short the opens and recoveries in progress, whose places total_
  // still counts.
  life_->Cancel();
  for (auto& w : failed) w->event.Set();
  idle.clear();
  if (done) co_await done->event.Wait();
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  // total_ includes attempts in progress. With total_ 5, 1 opening and 2 idle, open is 4 and
  // in_use is 2; a recovering connection counts as in use.
  s.open = total_ - opening_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = s.open - s.idle;
  s.opening = opening_;
  s.waiting = static_cast<int>(waiters_.size());
  s.recovering = recovering_;
  s.opened = opened_;
  s.recovered = recovered_;
  s.unrecovered = unrecovered_;
  // Derived, not counted: 10 opened so far with 4 still open means 6 closed.
  s.closed = opened_ - s.open;
  s.open_failed = open_failed_;
  return s;
}

Awaitable<Status> Pool::Exec(const Context::Ptr& ctx, std::string_view sql) {
  // Awaited here, not returned as it is, because the lambda refers to this frame's parameters,
  // which must last until the statement ends.
  co_return co_await onLease(*this, ctx, [&](Connection& conn) { return conn.Exec(ctx, sql); });
}

Awaitable<Status> Pool::ExecParams(const Context::Ptr& ctx, std::string_view sql,
                                   std::span<const Param> params) {
  co_return co_await onLease(*this, ctx,
                             [&](Connection& conn) { return conn.ExecParams(ctx, sql, params); });
}

Awaitable<Result<std::optional<Row>>> Pool::QueryRow(const Context::Ptr& ctx, std::string_view sql,
                                                     std::span<const Param> params) {
  co_return co_await onLease(*this, ctx,
                             [&](Connection& conn) { return conn.QueryRow(ctx, sql, params); });
}

Awaitable<Status> Pool::Query(const Context::Ptr& ctx, std::string_view sql,
                              std::span<const Param> params, const RowHandler& on_row) {
  co_return co_await onLease(
      *this, ctx, [&](Connection& conn) { return conn.Query(ctx, sql, params, on_row); });
}

}  // namespace platform::pg
