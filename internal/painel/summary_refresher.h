// Keeps the summary tables (summary_schema.h) in step with the product tables, in the
// background of a server with the dashboard on. Several instances may run it over one database:
// each month is leased by the instance filling it, and a fill stores its result only when the
// month's version did not move while it read.
//
// What it does, in a loop until the context ends:
//   - every minute, for every product table: makes sure of the dashboard's indexes (once per
//     table and process), and lists in painel.meses every calendar month (in this session's
//     time zone) from the month of the table's first valid request to the last month that
//     ended more than a minute ago;
//   - fills the months not ready yet, newest first, and reads again every ready month whose last
//     reading is older than `reconferir`, oldest reading first: each fill reads one month of the
//     product table a day at a time (two short statements a day, each alone, over the
//     dashboard's indexes, so the survey's table script never waits long for it) and replaces
//     the month's summary rows in one transaction over the summary tables. After a fill it pauses
//     as long as the fill took; after a reading again, at least `reconferir` over twice the number
//     of ready months (at most 5 s), so that readings are spread evenly instead of coming in a
//     burst once every period.
// A month still running is never summarised: readers take it from the product table, so every
// new answer counts at once. nps-admin marks the months it changes as not ready (they are read
// live until filled again); a change made by other means (SQL) to a row of a summarised month
// shows once that month is read again: within about 1.5 × `reconferir` (a month is due
// `reconferir` after its last reading, and a round of readings takes at most half of that when
// the refresher keeps up, which it does unless one month's reading takes longer than its share).
//
// Thread safety: one Run per process; it shares nothing but the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/db/product_table.h"
#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/pg/pool.h"

namespace painel {

inline constexpr std::chrono::seconds kReconferirPadrao{300};

// Creates the summary schema and tables when missing.
platform::Awaitable<platform::Status> EnsureSummaryTables(
    const platform::context::Context::Ptr& ctx, platform::pg::Pool& pool);

struct RefresherOptions {
  std::chrono::seconds reconferir = kReconferirPadrao;  // every ready month is read again so often
};

// Lists `table`'s closed months in painel.meses (new ones not ready).
platform::Awaitable<platform::Status> ListSummaryMonths(const platform::context::Context::Ptr& ctx,
                                                        platform::pg::Pool& pool,
                                                        const db::ProductTable& table);

struct Refreshed {
  bool again = false;  // it was ready: read again, not filled for the first time
  int64_t ready = 0;   // months ready in this time zone, every table
};

// Fills or reads again the month that is due first; nullopt when none is due.
platform::Awaitable<platform::Result<std::optional<Refreshed>>> RefreshDueMonth(
    const platform::context::Context::Ptr& ctx, platform::pg::Pool& pool,
    const RefresherOptions& options);

// The loop above; failures are logged ("painel: summaries: ...") and retried later.
platform::Awaitable<void> RunSummaryRefresher(platform::context::Context::Ptr ctx,
                                              std::shared_ptr<platform::pg::Pool> pool,
                                              RefresherOptions options);

}  // namespace painel
