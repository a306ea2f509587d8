#include "internal/db/schema.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/pg/errors.h"
#include "platform/sync/coalesce.h"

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

// Runs that sent the script once more after a creation race, for metrics.
std::atomic<uint64_t> retries{0};

// Owns its arguments: a run outlives the caller that started it.
Awaitable<Status> runScript(Context::Ptr ctx, std::shared_ptr<Pool> pool, std::string script) {
  auto result = co_await pool->Exec(ctx, script);
  if (!result && platform::pg::IsConcurrentCreation(result.error())) {
    retries.fetch_add(1, std::memory_order_relaxed);
    result = co_await pool->Exec(ctx, script);
  }
  co_return result;
}

// One run at a time per (pool, table). A run keeps its pool alive, so a pool's address is not
// reused while it is part of a key. Never destroyed: the metrics read it until the process ends.
platform::sync::Coalescer& tableScripts() {
  static auto* coalescer = new platform::sync::Coalescer();
  return *coalescer;
}

std::string runKey(const Pool& pool, std::string_view table) {
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&pool));
  return std::string(address) + " " + std::string(table);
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
  auto run = [pool = pool.shared_from_this(), script = NPSTableScript(table)](
                 const Context::Ptr& run_ctx) { return runScript(run_ctx, pool, script); };
  co_return co_await tableScripts().Run(ctx, runKey(pool, table.name()), std::move(run));
}

TableScriptCounts NPSTableScriptCounts() {
  auto stats = tableScripts().stats();
  return {stats.runs, stats.shared, retries.load(std::memory_order_relaxed), stats.failures};
}

}  // namespace db
