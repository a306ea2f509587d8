// The handler that serves a metrics registry in the Prometheus text format.
#pragma once

#include "platform/http/handler.h"
#include "platform/metrics/registry.h"

namespace platform::http {

// Answers every request with 200, "Content-Type: text/plain; version=0.0.4; charset=utf-8" and
// the registry's exposition; route it at GET /metrics. The exposition is made on the serving
// thread, so the registry's functions (/proc reads, a pool's statistics) run there.
// REQUIRES: `registry` outlives the handler.
Handler MetricsEndpoint(const metrics::Registry& registry);

}  // namespace platform::http
