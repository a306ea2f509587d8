// A pool of PostgreSQL connections shared by every task of the process.
//
// Connections are opened on demand, up to PoolSettings::max_conns, on the pool's own strand, so
// that a caller that stops waiting never leaves a half-opened connection behind. A caller that
// finds none free waits in arrival order until one is handed over or its context ends; in the
// latter case it fails with the context's error and nothing reaches the server. A connection
// idle for more than a second is pinged ("-- ping") before it is handed out and replaced when the
// ping fails; the ping has a short time-out of its own (within the caller's context), so that a
// host that stopped answering costs each caller a second per idle connection, not its deadline.
// A connection that comes back broken or past its maximum age (opened + max_conn_lifetime + a
// uniform whole number of seconds in [0, jitter]) is closed.
//
// A connection whose statement was interrupted (its caller's context ended while the server had
// it), or that comes back inside a transaction (its holder left before COMMIT or ROLLBACK), is
// recovered on the pool's strand, off the caller's path: the statement is cancelled and its
// results read, an open transaction rolled back, all within a few seconds, and it is then
// handed over like any other; when that fails or takes too long it is closed. While it recovers it
// counts against max_conns and is not free: waiters keep waiting in their order. Every
// health_check_period the idle connections past their age or idle longer than max_conn_idle_time
// are closed; no connection is opened then (min_conns is not maintained).
//
// Statements run on the caller's executor; see Connection for what a context ending does to a
// statement in flight.
//
// Thread safety: safe for concurrent use from any thread, strand or io_context. A connection's
// socket follows the connection to the io_context of the caller that runs a statement on it
// (see Connection), so a caller's waits complete on its own loop. The internal mutex is never
// held across a suspension.
#pragma once

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/metrics/histogram.h"
#include "platform/pg/config.h"
#include "platform/pg/connection.h"
#include "platform/pg/row.h"
#include "platform/sync/event.h"

namespace platform::pg {

struct PoolStats {
  int open = 0;  // connections established (idle + in use)
  int idle = 0;
  int in_use = 0;      // including those being recovered
  int opening = 0;     // connections being opened
  int waiting = 0;     // callers waiting for a connection
  int recovering = 0;  // connections whose interrupted statement is being cancelled
  // Since the pool was created: connections opened, and connections given back interrupted or
  // inside a transaction that came back into use or were closed because they could not be
  // recovered; established connections closed
  // (opened - open), and attempts to open one that failed.
  int64_t opened = 0;
  int64_t recovered = 0;
  int64_t unrecovered = 0;
  int64_t closed = 0;
  int64_t open_failed = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // One connection taken from the pool, for callers that need it for several statements. The
  // pool gets it back when the lease ends (destroyed, assigned over or Reset), whichever way its
  // holder leaves, an exception included: sound, it is reused; interrupted or inside a
  // transaction, it is recovered first; otherwise it is closed. A lease keeps its pool alive.
  // Move-only; one holder at a time, like the Connection it gives access to.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Reset(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // REQUIRES: the lease holds a connection.
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }

    // Gives the connection back now; the lease is then empty.
    void Reset();

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Creates the pool and starts its health checks on a strand of `executor`. Opens nothing.
  // Fails when the settings cannot work (max_conns below 1).
  static Result<std::shared_ptr<Pool>> Create(asio::any_io_executor executor, Config config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `sql` as one simple-query message (several statements allowed); success or the first
  // error.
  Awaitable<Status> Exec(const context::Context::Ptr& ctx, std::string_view sql);
  // One statement with positional parameters ($1, $2, ...); rows are discarded.
  Awaitable<Status> ExecParams(const context::Context::Ptr& ctx, std::string_view sql,
                               std::span<const Param> params);
  // One statement's first row; nullopt is the no-row outcome, never an error.
  Awaitable<Result<std::optional<Row>>> QueryRow(const context::Context::Ptr& ctx,
                                                 std::string_view sql,
                                                 std::span<const Param> params);
  // One statement whose rows go to `on_row` as they arrive (see Connection::Query).
  Awaitable<Status> Query(const context::Context::Ptr& ctx, std::string_view sql,
                          std::span<const Param> params, const RowHandler& on_row);

  // Idempotent. Stops the health checks, fails waiters and every later call at once
  // ("closed pool"), closes idle connections and returns once those in use have come back
  // and been closed.
  Awaitable<void> Close();

  PoolStats stats() const;
  const Config& config() const { return config_; }

  // From now on every Acquire observes in `waits` how long it took, in seconds, until it had a
  // connection or failed. Null stops it. REQUIRES: `waits` outlives the pool's use.
  void ObserveWaits(metrics::Histogram* waits) { waits_.store(waits, std::memory_order_relaxed); }

  // A connection for the caller alone until the lease ends; waits as described above. Fails
  // with the context's error, or "closed pool".
  Awaitable<Result<Lease>> Acquire(const context::Context::Ptr& ctx);

 private:
  struct Waiter {
    sync::Event event;
    std::unique_ptr<Connection> conn;  // guarded by mu_
    std::optional<Error> error;        // guarded by mu_
    bool served = false;               // guarded by mu_
  };
  struct IdleConn {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  Pool(asio::any_io_executor executor, Config config);
  Awaitable<Result<std::unique_ptr<Connection>>> AcquireConnection(
      const context::Context::Ptr& ctx);
  // Takes back a connection that was handed out: reused, recovered or closed (see Lease).
  void Release(std::unique_ptr<Connection> conn);
  void StartHealthChecks();
  static Awaitable<void> HealthLoop(std::weak_ptr<Pool> weak, context::Context::Ptr life,
                                    std::chrono::steady_clock::duration period);
  // How many openers to start for the waiters that no opener serves yet; counts them as
  // opening. REQUIRES: mu_ held.
  int OpenersNeededLocked();
  void StartOpeners(int count);
  static Awaitable<void> OpenOne(std::shared_ptr<Pool> self);
  // Waits until `waiter` is served or `ctx` ends.
  Awaitable<Result<std::unique_ptr<Connection>>> AwaitHandOver(const context::Context::Ptr& ctx,
                                                               std::shared_ptr<Waiter> waiter);
  // Closes a connection that must not be reused.
  void Discard(std::unique_ptr<Connection> conn);
  // Recovers an interrupted connection (it counts in recovering_), then releases it.
  static Awaitable<void> RecoverOne(std::shared_ptr<Pool> self, std::unique_ptr<Connection> conn);
  // Gives `conn` to the oldest waiter, or keeps it idle. REQUIRES: mu_ held.
  void HandOverLocked(std::unique_ptr<Connection> conn, std::vector<std::shared_ptr<Waiter>>& wake);
  // Accounts for a connection that is gone. REQUIRES: mu_ held.
  void ForgetLocked(std::vector<std::shared_ptr<Waiter>>& wake);
  std::chrono::steady_clock::time_point MaxAge(const Connection& conn) const;
  void CheckHealth();

  const Config config_;
  asio::any_io_executor io_;
  asio::strand<asio::any_io_executor> strand_;
  // Ends with Close (or destruction): stops health checks and connections being opened.
  std::shared_ptr<context::Context> life_;

  mutable std::mutex mu_;
  bool closed_ = false;                                 // guarded by mu_
  int total_ = 0;                                       // open + opening; guarded by mu_
  int opening_ = 0;                                     // guarded by mu_
  int recovering_ = 0;                                  // guarded by mu_
  int64_t opened_ = 0;                                  // guarded by mu_
  int64_t recovered_ = 0;                               // guarded by mu_
  int64_t unrecovered_ = 0;                             // guarded by mu_
  int64_t open_failed_ = 0;                             // guarded by mu_
  std::vector<IdleConn> idle_;                          // guarded by mu_, most recent last
  std::deque<std::shared_ptr<Waiter>> waiters_;         // guarded by mu_, oldest first
  std::vector<std::shared_ptr<Waiter>> close_waiters_;  // guarded by mu_
  std::atomic<metrics::Histogram*> waits_{nullptr};
};

}  // namespace platform::pg
