// Several statements in one transaction, on one connection held from the pool for their whole
// length.
//
// Nothing is sent once the caller's context has ended, so a transaction whose context ends before
// its COMMIT was sent never commits. Its connection is then left inside the transaction, or with a
// statement interrupted at the server, and the pool recovers it off the caller's path (see Pool):
// the statement is cancelled, the transaction rolled back, every lock it took released, and the
// connection reused; one that cannot be recovered in time is closed, which rolls back as well. The
// same holds when `work` throws: the exception reaches the caller and the connection goes back to
// the pool. A context that ends while the COMMIT itself is at the server leaves its outcome
// unknown, as for any statement.
//
// Thread safety: as Pool; `work` runs on the caller's executor.
#pragma once

#include <functional>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/connection.h"
#include "platform/pg/pool.h"

namespace platform::pg {

// The statements of one transaction, run on `conn` under the transaction's context. An error
// makes the transaction roll back.
using TransactionWork = std::function<Awaitable<Status>(Connection& conn)>;

// Takes one connection from `pool`, sends "BEGIN", runs `work` on it and sends "COMMIT", all under
// `ctx`, then hands the connection back. When `work` fails, sends "ROLLBACK" (unless the context
// has ended: see above) and returns `work`'s error; otherwise returns the error of taking the
// connection, of BEGIN or of COMMIT, if any.
Awaitable<Status> InTransaction(Pool& pool, const context::Context::Ptr& ctx,
                                const TransactionWork& work);

}  // namespace platform::pg
