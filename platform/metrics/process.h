// Metrics of the process itself, read from /proc at scrape time (Linux):
//   process_start_time_seconds      when the process started, seconds since the Unix epoch
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on file descriptors
//   process_cpu_seconds_total       user and system CPU time
// A value that cannot be read now (no descriptor left to open /proc with, say) is exposed as the
// last one read (the first is read at registration); process_open_fds is then the limit.
#pragma once

#include "platform/metrics/registry.h"

namespace platform::metrics {

void RegisterProcessMetrics(Registry& registry);

// The readers behind them, for tests. Each returns NaN when /proc does not give the value (the
// descriptor count: the limit when no descriptor is left).
double ProcessStartTimeSeconds();
double ResidentMemoryBytes();
double OpenFileDescriptors();

}  // namespace platform::metrics
