#include "internal/db/schema.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/pg/errors.h"
#include "platform/sync/event.h"

namespace db {

namespace {

using platform::Awaitable;
using platform::Status;
using platform::context::Context;
using platform::pg::Pool;

// PostgreSQL keeps at most this many bytes of an identifier (NAMEDATALEN - 1).
constexpr size_t kMaxIdentifierBytes = 63;
constexpr size_t kHashDigits = 12;

// Stable across processes and builds: index names derived from it are persisted.
uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// For metrics: runs (retries not included), callers that joined a run with other callers,
// retries after a creation race, runs that failed.
std::atomic<uint64_t> runs{0};
std::atomic<uint64_t> shared_runs{0};
std::atomic<uint64_t> retries{0};
std::atomic<uint64_t> failures{0};

void bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

Awaitable<Status> runScript(const Context::Ptr& ctx, Pool& pool, const std::string& script) {
  bump(runs);
  auto result = co_await pool.Exec(ctx, script);
  if (!result && platform::pg::IsConcurrentCreation(result.error())) {
    bump(retries);
    result = co_await pool.Exec(ctx, script);
  }
  if (!result) bump(failures);
  co_return result;
}

// One run of the script for one table, shared by every caller it serves.
struct Run {
  // Ended when no caller waits any more, so that an abandoned run stops at the server.
  std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());
  // Guarded by Coalescer::mu_:
  int waiters = 0;
  bool finished = false;
  Status result;
  std::vector<std::shared_ptr<platform::sync::Event>> listeners;
};

// Per (pool, table): the run in flight and the one queued behind it. An entry exists only while
// a run does; a run keeps its pool alive, so a pool's address is not reused while it is a key.
class Coalescer {
 public:
  Awaitable<Status> Ensure(const Context::Ptr& ctx, Pool& pool, const ProductTable& table) {
    Key key{&pool, table.name()};
    auto listener = std::make_shared<platform::sync::Event>();
    std::shared_ptr<Run> run;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      Slot& slot = slots_[key];
      if (!slot.running) {
        slot.running = std::make_shared<Run>();
        run = slot.running;
        start = true;
      } else {
        if (!slot.next) slot.next = std::make_shared<Run>();
        run = slot.next;
      }
      if (run->waiters > 0) bump(shared_runs);
      ++run->waiters;
      run->listeners.push_back(listener);
    }
    if (start) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     execute(pool.shared_from_this(), key, run, NPSTableScript(table)),
                     asio::detached);
    }
    {
      auto subscription = ctx->OnDone([listener] { listener->Set(); });
      co_await listener->Wait();
    }
    std::shared_ptr<Context> abandoned;
    {
      std::lock_guard lock(mu_);
      if (run->finished) co_return run->result;
      std::erase(run->listeners, listener);
      if (--run->waiters == 0) {
        auto it = slots_.find(key);
        if (it != slots_.end() && it->second.next == run) {
          it->second.next.reset();  // never started
        } else {
          abandoned = run->ctx;
        }
      }
    }
    if (abandoned) abandoned->Cancel();
    co_return platform::Fail(ctx->Err().value_or(platform::Error::Canceled()));
  }

 private:
  using Key = std::pair<const Pool*, std::string>;
  struct Slot {
    std::shared_ptr<Run> running;
    std::shared_ptr<Run> next;
  };

  Awaitable<void> execute(std::shared_ptr<Pool> pool, Key key, std::shared_ptr<Run> run,
                          std::string script) {
    while (run) {
      Status result = co_await runScript(run->ctx, *pool, script);
      std::vector<std::shared_ptr<platform::sync::Event>> listeners;
      std::shared_ptr<Run> next;
      {
        std::lock_guard lock(mu_);
        run->finished = true;
        run->result = std::move(result);
        listeners.swap(run->listeners);
        Slot& slot = slots_[key];
        slot.running.reset();
        if (slot.next) {
          next = std::move(slot.next);
          slot.running = next;
        } else {
          slots_.erase(key);
        }
      }
      for (auto& l : listeners) l->Set();
      run = std::move(next);
    }
  }

  std::mutex mu_;
  std::map<Key, Slot> slots_;  // guarded by mu_
};

Coalescer& theCoalescer() {
  static auto* coalescer = new Coalescer();  // outlives every detached run
  return *coalescer;
}

}  // namespace

std::string IndexName(std::string_view prefix, const ProductTable& table) {
  std::string full = std::string(prefix) + table.name();
  if (full.size() <= kMaxIdentifierBytes) return full;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a64(table.name())));
  full.resize(kMaxIdentifierBytes - 1 - kHashDigits);
  return full + "_" + std::string(hash, kHashDigits);
}

std::string NPSTableScript(const ProductTable& table) {
  const std::string& t = table.name();
  return "CREATE TABLE IF NOT EXISTS " + t +
         " ( id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo text NOT NULL, "
         "inquilino_nome text NOT NULL, usuario_codigo text, usuario_nome text NOT NULL, "
         "usuario_email text, usuario_telefone text, status text NOT NULL CHECK (status IN "
         "('pedido','respondido')), pedido_criado_em timestamptz NOT NULL DEFAULT now(), "
         "respondido_em timestamptz NULL, atualizado_em timestamptz NOT NULL DEFAULT now(), "
         "nota int NULL CHECK (nota BETWEEN 1 AND 10), justificativa text NULL, valida bool "
         "NOT NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', user_agent text "
         "NULL, ip_hash text NULL );\n"
         "\n"
         "ALTER TABLE " +
         t +
         " ADD COLUMN IF NOT EXISTS usuario_codigo text;\n"
         "\n"
         "-- Both indexes lead with inquilino_codigo and usuario_codigo: whether the survey is\n"
         "-- shown is decided per product, tenant and user, and the product is the table itself.\n"
         "\n"
         "CREATE INDEX IF NOT EXISTS " +
         IndexName(kRespRecenteIndexPrefix, table) + " ON " + t +
         " (inquilino_codigo, usuario_codigo, respondido_em DESC) WHERE status='respondido' AND "
         "valida=true;\n"
         "\n"
         "CREATE INDEX IF NOT EXISTS " +
         IndexName(kPedidoAbertoIndexPrefix, table) + " ON " + t +
         " (inquilino_codigo, usuario_codigo, pedido_criado_em DESC) WHERE status='pedido';\n";
}

Awaitable<Status> EnsureNPSTable(const Context::Ptr& ctx, Pool& pool, const ProductTable& table) {
  if (auto err = ctx->Err()) co_return platform::Fail(*err);
  co_return co_await theCoalescer().Ensure(ctx, pool, table);
}

TableScriptCounts NPSTableScriptCounts() {
  return {runs.load(std::memory_order_relaxed), shared_runs.load(std::memory_order_relaxed),
          retries.load(std::memory_order_relaxed), failures.load(std::memory_order_relaxed)};
}

}  // namespace db
