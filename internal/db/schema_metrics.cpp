/*
 * Publishes the table script's four totals as counters computed by callbacks, so nothing here
 * stores or increments a number.
 */
#include "internal/db/schema_metrics.h"

#include "internal/db/schema.h"

namespace db {

void RegisterTableScriptMetrics(platform::metrics::Registry& registry) {
  // The callbacks capture nothing and so depend on no object's lifetime. Each takes its own
  // snapshot of the counts and picks one field, so the four values of one scrape may come from
  // slightly different moments.
  registry.AddCounterFunc("nps_table_script_runs_total",
                          "Runs of the product-table script (each serves one request or more).",
                          [] { return static_cast<double>(NPSTableScriptCounts().runs); });
  registry.AddCounterFunc(
      "nps_table_script_shared_total",
      "Requests that joined a run of the table script another request was waiting for.",
      [] { return static_cast<double>(NPSTableScriptCounts().shared); });
  registry.AddCounterFunc(
      "nps_table_script_retries_total",
      "Runs of the table script sent once more after a creation race with another process.",
      [] { return static_cast<double>(NPSTableScriptCounts().retries); });
  registry.AddCounterFunc("nps_table_script_failures_total",
                          "Runs of the table script that ended with an error.",
                          [] { return static_cast<double>(NPSTableScriptCounts().failures); });
}

}  // namespace db
