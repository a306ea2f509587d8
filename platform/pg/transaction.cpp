#include "platform/pg/transaction.h"

namespace platform::pg {

Awaitable<Status> InTransaction(Pool& pool, const context::Context::Ptr& ctx,
                                const TransactionWork& work) {
  auto lease = co_await pool.Acquire(ctx);
  if (!lease) co_return std::unexpected(lease.error());
  Status result = co_await (*lease)->Exec(ctx, "BEGIN");
  if (result) {
    result = co_await work(**lease);
    if (result) {
      result = co_await (*lease)->Exec(ctx, "COMMIT");
    } else {
      // Sent only while the context lasts and the connection is sound; otherwise the pool rolls
      // the transaction back as it takes the connection back.
      (void)co_await (*lease)->Exec(ctx, "ROLLBACK");
    }
  }
  co_return result;
}

}  // namespace platform::pg
