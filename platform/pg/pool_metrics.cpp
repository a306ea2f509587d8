/*
 * Publishes a pool's figures through a metrics registry. Gauges and counters are pulled: AddStat
 * registers a callback that asks the pool for its statistics at each read, so nothing is copied in
 * between. The wait histogram goes the other way, as the pool is given its address to record waits
 * into.
 */
#include "platform/pg/pool_metrics.h"

#include <vector>

namespace platform::pg {
namespace {

// From a connection handed over at once (well under a millisecond) to the 15-second deadline
// of a request.
const std::vector<double> kWaitBuckets{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                       0.1,    0.5,    1,     5,     15};

// `field` is a pointer to a member of PoolStats, so one template serves each figure whatever its
// numeric type.
template <class Field>
void AddStat(metrics::Registry& registry, bool counter, std::string_view name,
             std::string_view help, const std::shared_ptr<Pool>& pool, Field field) {
  // The callback holds its own shared_ptr, which keeps the pool alive as long as the callback
  // exists. Each series calls stats() separately, so figures of one scrape may come from slightly
  // different moments.
  auto read = [pool, field] { return static_cast<double>(pool->stats().*field); };
  if (counter) {
    registry.AddCounterFunc(name, help, read);
  } else {
    registry.AddGaugeFunc(name, help, read);
  }
}

}  // namespace

void RegisterPoolMetrics(metrics::Registry& registry, std::shared_ptr<Pool> pool) {
  constexpr bool kGauge = false, kCounter = true;
  AddStat(registry, kGauge, "pg_pool_open_connections",
          "Connections to PostgreSQL established (idle and in use).", pool, &PoolStats::open);
  AddStat(registry, kGauge, "pg_pool_idle_connections", "Connections idle in the pool.", pool,
          &PoolStats::idle);
  AddStat(registry, kGauge, "pg_pool_in_use_connections", "Connections lent to callers.", pool,
          &PoolStats::in_use);
  AddStat(registry, kGauge, "pg_pool_waiting_callers", "Callers waiting for a connection.", pool,
          &PoolStats::waiting);
  AddStat(registry, kCounter, "pg_pool_opened_connections_total", "Connections established.", pool,
          &PoolStats::opened);
  AddStat(registry, kCounter, "pg_pool_closed_connections_total", "Established connections closed.",
          pool, &PoolStats::closed);
  AddStat(registry, kCounter, "pg_pool_open_failures_total",
          "Attempts to open a connection that failed.", pool, &PoolStats::open_failed);
  // The pool receives a plain pointer to a histogram the registry returned by reference, so that
  // histogram must stay in place while the pool records waits.
  pool->ObserveWaits(&registry.AddHistogram(
      "pg_pool_wait_seconds", "Time callers waited for a connection (or until they gave up).",
      kWaitBuckets));
}

}  // namespace platform::pg
