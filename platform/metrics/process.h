// Metrics of the process itself, read from /proc at scrape time (Linux):
//   process_start_time_seconds      when the process started, seconds since the Unix epoch
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on file descriptors
//   process_cpu_seconds_total       user and system CPU time
// A value that cannot be read is exposed as NaN.
#pragma once

#include "platform/metrics/registry.h"

namespace platform::metrics {

void RegisterProcessMetrics(Registry& registry);

// The readers behind them, for tests. Each returns NaN when /proc does not give the value.
double ProcessStartTimeSeconds();
double ResidentMemoryBytes();
double OpenFileDescriptors();

}  // namespace platform::metrics
