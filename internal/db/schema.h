// A product's table script: the idempotent script that creates or completes a product's table
// and its two partial indexes, and the runs of it.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/pool.h"

namespace db {

// The two index names of `table`: `prefix` + table name while that fits in 63 bytes; beyond,
// the first 50 bytes of it, '_' and 12 hexadecimal digits of a hash of the table name, so that
// products sharing a long prefix still get an index each.
inline constexpr std::string_view kRespRecenteIndexPrefix = "idx_nps_resp_recente_";
inline constexpr std::string_view kPedidoAbertoIndexPrefix = "idx_nps_pedido_aberto_";
std::string IndexName(std::string_view prefix, const ProductTable& table);

// The script that creates `table` and its indexes when missing, adds usuario_codigo to an older
// table, and otherwise changes nothing. One text, sent as one simple-query message.
std::string NPSTableScript(const ProductTable& table);

// How a survey request makes sure of its product's table.
enum class TableCheck {
  // The table script every time (the default): it takes the table's ACCESS EXCLUSIVE lock and
  // writes WAL even when it changes nothing.
  kScript,
  // First one read-only statement on the catalog (NPSTableCompleteQuery); the script only when
  // it finds something missing. No lock beyond a reader's, nothing written, when complete.
  kCatalog,
};

// One statement, parameters $1 the table's name and $2, $3 its two index names; its one row
// holds true when the schema that new tables go to (current_schema()) holds the table with the
// column usuario_codigo and relations of both index names, which is exactly when the script
// would change nothing, and false otherwise.
std::string_view NPSTableCompleteQuery();

// Runs NPSTableScript(table) through `pool` under `ctx`; the server's error unchanged. With
// TableCheck::kCatalog a run first asks NPSTableCompleteQuery and sends the script only when the
// answer is not true; the check's error comes back the same way.
//
// Within the process, runs for one table never overlap: while one is in flight, callers wait
// for the next run, which starts when the current one ends and serves all of them at once;
// every caller is served by a run that began after it called. A caller whose context ends
// first leaves with its context's error (a run that no caller waits for any more is
// cancelled). Between processes, the server's concurrent-creation errors (SQLSTATE 23505,
// 42P07, 42710) make the run try the script once more.
//
// REQUIRES: `pool` was made by platform::pg::Pool::Create (it is kept alive by the run).
platform::Awaitable<platform::Status> EnsureNPSTable(const platform::context::Context::Ptr& ctx,
                                                     platform::pg::Pool& pool,
                                                     const ProductTable& table,
                                                     TableCheck check = TableCheck::kScript);

// What EnsureNPSTable did since the process started, for metrics.
struct TableScriptCounts {
  uint64_t runs = 0;      // runs of the script, each serving one caller or more
  uint64_t shared = 0;    // callers that joined a run another caller was already waiting for
  uint64_t retries = 0;   // runs that sent the script once more after a creation race
  uint64_t failures = 0;  // runs that ended with an error
  uint64_t complete = 0;  // runs (TableCheck::kCatalog) that found the table complete, no script
};
TableScriptCounts NPSTableScriptCounts();

}  // namespace db
