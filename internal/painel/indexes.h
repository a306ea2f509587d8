// The dashboard's own indexes on a product table, so that its reads stay fast on big tables:
//   idx_painel_resp_<table>: valid finished answers by (respondido_em, id), with the columns the
//     summaries read (tenant, score, tenant name, request time), so they scan only the period;
//   idx_painel_ped_<table>:  valid requests by pedido_criado_em, with tenant and its name.
// They are built CONCURRENTLY, so the survey's writes never wait for them; the table's columns
// and the survey's own script stay as they are. A build that failed half-way leaves an invalid
// index behind, which the next run drops and builds again.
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
