// The dashboard's own indexes on a product table, so that its reads stay fast on big tables:
//   idx_painel_resp_<table>: valid finished answers by (respondido_em, id), with the tenant, its
//     name and the request time, so the summaries read only the period's rows;
//   idx_painel_ped_<table>:  valid requests by pedido_criado_em, with tenant and its name.
// Neither holds a column the survey changes after the insert other than those its own indexes
// already hold (status, respondido_em): the score is left out on purpose, even though the
// summaries then read it from the table, because an index on it would make every partial save
// of a score an update of every index of the table (PostgreSQL updates a row in place, "HOT",
// only when no indexed column changes). They are built CONCURRENTLY, so the survey's writes never
// wait for them; the table's columns and the survey's own script stay as they are. A build that
// failed half-way leaves an invalid index behind, which the next run drops and builds again.
//
// Thread safety: runs on pooled connections; concurrent runs for one table are harmless (the
// second finds the index or fails, and the failure is only logged).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/pool.h"

namespace painel {

// The two statements for `table`.
std::vector<std::string> PainelIndexStatements(const db::ProductTable& table);

// Makes sure of both indexes of `table`.
platform::Awaitable<platform::Status> EnsurePainelIndexes(
    const platform::context::Context::Ptr& ctx, platform::pg::Pool& pool,
    const db::ProductTable& table);

// The start-up step: every product table's indexes, one table after the other; failures are
// logged ("painel: index <table>: ...") and do not stop the others.
platform::Awaitable<void> EnsureAllPainelIndexes(platform::context::Context::Ptr ctx,
                                                 std::shared_ptr<platform::pg::Pool> pool);

}  // namespace painel
