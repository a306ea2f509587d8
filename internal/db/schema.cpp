/*
 * Builds the SQL that creates or completes a product's table and its two partial indexes, and runs
 * it through a process-wide coalescer. EnsureNPSTable chooses between sending the script directly
 * and asking the catalog first, then submits that run under a key made of pool and table. Each run
 * owns its pool pointer, names and script text, since it may go on after the caller that started
 * it. Two counters kept here join the coalescer's own figures in NPSTableScriptCounts.
 */
#include "internal/db/schema.h"

#include <array>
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

// Runs that sent the script once more after a creation race, and runs that found the table
// complete in the catalog, for metrics.
std::atomic<uint64_t> retries{0};
std::atomic<uint64_t> complete{0};

// Relation names are unique within a schema, so a count of 3 means that all three were found. A
// table without a live usuario_codigo column is not counted: with both indexes present the count
// is then 2 and the answer false. An aggregate without GROUP BY yields one row even when nothing
// matches.
constexpr std::string_view kCompleteQuery =
    "SELECT count(*)::int = 3 AS complete FROM pg_catalog.pg_class c WHERE c.relnamespace = "
    "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema()) AND "
    "((c.relname = $1 AND EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
    "c.oid AND a.attname = 'usuario_codigo' AND a.attnum > 0 AND NOT a.attisdropped)) OR "
    "c.relname = $2 OR c.relname = $3)";

// Owns its arguments: a run outlives the caller that started it.
Awaitable<Status> runScript(Context::Ptr ctx, std::shared_ptr<Pool> pool, std::string script) {
  auto result = co_await pool->Exec(ctx, script);
  // IF NOT EXISTS does not stop two sessions from both seeing an object as missing; the loser gets
  // a creation error. A second pass then finds the winner's object and skips it. There is one
  // retry only, and whatever it returns is the result.
  if (!result && platform::pg::IsConcurrentCreation(result.error())) {
    retries.fetch_add(1, std::memory_order_relaxed);
    result = co_await pool->Exec(ctx, script);
  }
  co_return result;
}

// The catalog first; the script only when something is missing.
Awaitable<Status> checkThenRunScript(Context::Ptr ctx, std::shared_ptr<Pool> pool,
                                     std::array<std::string, 3> names, std::string script) {
  const std::array<platform::pg::Param, 3> params{
      platform::pg::Param(names[0]), platform::pg::Param(names[1]), platform::pg::Param(names[2])};
  auto row = co_await pool->QueryRow(ctx, kCompleteQuery, params);
  // A failed check ends the run with its error; it does not fall back to the script.
  if (!row) co_return platform::Fail(row.error());
  if (row->has_value()) {
    auto is_complete = (*row)->Bool(0);
    if (!is_complete) co_return platform::Fail(is_complete.error());
    if (*is_complete) {
      complete.fetch_add(1, std::memory_order_relaxed);
      co_return Status{};
    }
  }
  co_return co_await runScript(std::move(ctx), std::move(pool), std::move(script));
}

// One run at a time per (pool, table). A run keeps its pool alive, so a pool's address is not
// reused while it is part of a key. Never destroyed: the metrics read it until the process ends.
platform::sync::Coalescer& tableScripts() {
  static auto* coalescer = new platform::sync::Coalescer();
  return *coalescer;
}

// The buffer holds "0x", two hexadecimal digits per pointer byte and the terminator: 19 bytes with
// 8-byte pointers. The check mode is not part of the key, so script and catalog callers of one
// table share the same queue.
std::string runKey(const Pool& pool, const ProductTable& table) {
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&pool));
  return std::string(address) + " " + table.name();
}

}  // namespace

std::string IndexName(std::string_view prefix, const ProductTable& table) {
  std::string full = std::string(prefix) + table.name();
  // PostgreSQL would silently cut a longer name, and two products could then end up with one index
  // name, making IF NOT EXISTS skip the second index. With the 21-byte kRespRecenteIndexPrefix, a
  // 42-byte table name still fits; at 43 bytes the name is shortened to 50 + 1 + 12 = 63.
  if (full.size() <= kMaxIdentifierBytes) return full;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a64(table.name())));
  // The hash covers the table name alone; the two indexes of one table stay distinct because their
  // differing prefixes lie within the 50 bytes kept.
  full.resize(kMaxIdentifierBytes - 1 - kHashDigits);
  return full + "_" + std::string(hash, kHashDigits);
}

// The ALTER must come before the indexes: on an older table both would otherwise name a column
// that does not exist yet. Names are spliced in unquoted, so they must be plain lower-case
// identifiers, which also lets them match the catalog's relname exactly.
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

std::string_view NPSTableCompleteQuery() { return kCompleteQuery; }

Awaitable<Status> EnsureNPSTable(const Context::Ptr& ctx, Pool& pool, const ProductTable& table,
                                 TableCheck check) {
  if (check == TableCheck::kCatalog) {
    std::array<std::string, 3> names{table.name(), IndexName(kRespRecenteIndexPrefix, table),
                                     IndexName(kPedidoAbertoIndexPrefix, table)};
    auto run = [pool = pool.shared_from_this(), names = std::move(names),
                script = NPSTableScript(table)](const Context::Ptr& run_ctx) {
      // Passes copies into the coroutine's by-value parameters, so its frame does not refer back
      // to this lambda's captures.
      return checkThenRunScript(run_ctx, pool, names, script);
    };
    co_return co_await tableScripts().Run(ctx, runKey(pool, table), std::move(run));
  }
  auto run = [pool = pool.shared_from_this(), script = NPSTableScript(table)](
                 const Context::Ptr& run_ctx) { return runScript(run_ctx, pool, script); };
  co_return co_await tableScripts().Run(ctx, runKey(pool, table), std::move(run));
}

TableScriptCounts NPSTableScriptCounts() {
  // The figures are read one after another, not as one snapshot, so they can disagree briefly
  // while runs are finishing.
  auto stats = tableScripts().stats();
  return {stats.runs, stats.shared, retries.load(std::memory_order_relaxed), stats.failures,
          complete.load(std::memory_order_relaxed)};
}

}  // namespace db
