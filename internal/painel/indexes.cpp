/*
 * Turns a fixed list of two partial-index definitions into CREATE INDEX CONCURRENTLY statements
 * and brings a product table in line with them. The start-up routine lists the tables on one
 * connection, lets that connection go, and then handles the tables in turn. For each index the
 * catalogue is asked first, so one that is already valid costs a single lookup. A failure ends the
 * work on its own table, and the next run starts again from the catalogue.
 */
#include "internal/painel/indexes.h"

#include <array>

#include "internal/db/schema.h"
#include "internal/reports/product_tables.h"
#include "platform/log/log.h"

namespace painel {
namespace {

using platform::Awaitable;
using platform::Status;
using platform::context::Context;

constexpr std::string_view kRespostasPrefix = "idx_painel_resp_";
constexpr std::string_view kPedidosPrefix = "idx_painel_ped_";

struct IndexDef {
  std::string_view prefix;
  std::string_view definition;  // after "ON <table> "
};
constexpr std::array<IndexDef, 2> kIndexes{{
    {kRespostasPrefix,
     "(respondido_em, id) INCLUDE (inquilino_codigo, inquilino_nome, pedido_criado_em) "
     "WHERE status = 'respondido' AND valida"},
    {kPedidosPrefix, "(pedido_criado_em) INCLUDE (inquilino_codigo, inquilino_nome) WHERE valida"},
}};

}  // namespace

std::vector<std::string> PainelIndexStatements(const db::ProductTable& table) {
  std::vector<std::string> statements;
  for (const IndexDef& index : kIndexes) {
    statements.push_back("CREATE INDEX CONCURRENTLY IF NOT EXISTS " +
                         db::IndexName(index.prefix, table) + " ON " + table.name() + " " +
                         std::string(index.definition));
  }
  return statements;
}

Awaitable<Status> EnsurePainelIndexes(const Context::Ptr& ctx, platform::pg::Pool& pool,
                                      const db::ProductTable& table) {
  const auto statements = PainelIndexStatements(table);
  // Entry i of kIndexes and statements[i] describe the same index, because PainelIndexStatements
  // walks the same array in the same order.
  for (size_t i = 0; i < kIndexes.size(); ++i) {
    const std::string name = db::IndexName(kIndexes[i].prefix, table);
    const std::array<platform::pg::Param, 1> params{name};
    // to_regclass gives NULL for an unknown name, so a missing index yields no row and goes
    // straight to its creation.
    auto state = co_await pool.QueryRow(
        ctx, "SELECT i.indisvalid FROM pg_index i WHERE i.indexrelid = to_regclass($1::text)",
        params);
    if (!state) co_return std::unexpected(state.error());
    if (*state) {
      auto valid = (*state)->Bool(0);
      if (valid && *valid) continue;
      // IF NOT EXISTS goes by the name alone: without this drop, an invalid index would count as
      // present and stay invalid.
      if (auto dropped = co_await pool.Exec(ctx, "DROP INDEX CONCURRENTLY IF EXISTS " + name);
          !dropped) {
        co_return dropped;
      }
    }
    if (auto made = co_await pool.Exec(ctx, statements[i]); !made) co_return made;
  }
  co_return Status();
}

Awaitable<void> EnsureAllPainelIndexes(Context::Ptr ctx, std::shared_ptr<platform::pg::Pool> pool) {
  auto conn = co_await pool->Acquire(ctx);
  if (!conn) {
    platform::log::Print("painel: index: " + conn.error().message());
    co_return;
  }
  auto listed = co_await reports::ListProductTables(ctx, **conn);
  // Let go before the builds, which go through the pool themselves and can take long.
  conn->Reset();
  if (!listed) {
    platform::log::Print("painel: index: " + listed.error().message());
    co_return;
  }
  for (const db::ProductTable& table : listed->tables) {
    if (ctx->Done()) co_return;
    if (auto made = co_await EnsurePainelIndexes(ctx, *pool, table); !made) {
      platform::log::Print("painel: index " + table.name() + ": " + made.error().message());
    }
  }
}

}  // namespace painel
