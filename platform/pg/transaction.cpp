#include "platform/pg/transaction.h"

namespace platform::pg {

Awaitable<Status> InTransaction(Pool& pool, const context::Context::Ptr& ctx,
                                const TransactionWork& work) {
  auto conn = co_await pool.Acquire(ctx);
  if (!conn) co_return std::unexpected(conn.error());
  Status result = co_await (*conn)->Exec(ctx, "BEGIN");
  if (result) {
    result = co_await work(**conn);
    if (result) {
      result = co_await (*conn)->Exec(ctx, "COMMIT");
    } else {
      // Sent only while the context lasts and the connection is sound; otherwise the pool closes
      // the connection, which rolls back as well.
      (void)co_await (*conn)->Exec(ctx, "ROLLBACK");
    }
  }
  pool.Release(std::move(*conn));
  co_return result;
}

}  // namespace platform::pg
