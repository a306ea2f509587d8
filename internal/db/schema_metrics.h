// The table script's metrics, read at scrape time from NPSTableScriptCounts:
//   nps_table_script_runs_total, nps_table_script_shared_total,
//   nps_table_script_retries_total, nps_table_script_failures_total.
#pragma once

#include "platform/metrics/registry.h"

namespace db {

void RegisterTableScriptMetrics(platform::metrics::Registry& registry);

}  // namespace db
