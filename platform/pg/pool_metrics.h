// A pool's metrics, read from its statistics at scrape time:
//   pg_pool_open_connections, pg_pool_idle_connections, pg_pool_in_use_connections,
//   pg_pool_waiting_callers                                     gauges
//   pg_pool_opened_connections_total, pg_pool_closed_connections_total,
//   pg_pool_open_failures_total                                 counters
//   pg_pool_wait_seconds                                        histogram of Acquire's waits
#pragma once

#include <memory>

#include "platform/metrics/registry.h"
#include "platform/pg/pool.h"

namespace platform::pg {

// Registers the metrics above for `pool` (kept alive by the registry) and starts observing its
// waits. REQUIRES: one pool per registry.
void RegisterPoolMetrics(metrics::Registry& registry, std::shared_ptr<Pool> pool);

}  // namespace platform::pg
