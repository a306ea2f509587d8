// What an operator sees of the process besides its log lines, both off by default: metrics on
// a listener of their own (METRICS_ADDR) and the access log on standard output (ACCESS_LOG).
// Off, nothing here runs: the chain, the replies and the log lines are exactly those of a
// process without them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/server/config.h"
#include "internal/nps/metrics.h"
#include "internal/webhooks/metrics.h"
#include "platform/http/event_loops.h"
#include "platform/http/handler.h"
#include "platform/http/middleware/access_log.h"
#include "platform/http/server.h"
#include "platform/metrics/registry.h"
#include "platform/pg/pool.h"

namespace server {

struct observability {
  // Null without METRICS_ADDR.
  std::unique_ptr<platform::metrics::Registry> registry;
  std::unique_ptr<nps::SurveyMetrics> survey;
  // With a registry and NPS_WEBHOOKS: the delivery's metrics.
  std::unique_ptr<webhooks::DeliveryMetrics> webhooks;
  // Null without ACCESS_LOG.
  std::shared_ptr<platform::http::middleware::AccessLogWriter> access_log;
};

// What `cfg` asks for: the registry with the build version, the process metrics, the table
// script's metrics, the survey's (and the access log's dropped lines); the access-log writer on
// standard output, hashing client addresses as the store does (nps::ipHash, under NPS_IP_CHAVE when
// set).
observability newObservability(const config& cfg);

// The stages that observe requests, to add right after the client-address stage: the HTTP
// metrics (with a registry) and the access log (with its writer). Empty when both are off.
std::vector<platform::http::Middleware> observerStages(const observability& obs);

// Registers the pool's metrics and the public server's open connections. No-op without a
// registry. REQUIRES: `server` outlives the metrics listener.
void registerRuntimeMetrics(observability& obs, std::shared_ptr<platform::pg::Pool> pool,
                            const platform::http::Server& server);

// The metrics listener: GET /metrics with the registry's exposition on METRICS_ADDR; any other
// path 404 and another method on /metrics 405, as the router answers; compressed when the
// scraper accepts it. REQUIRES: obs.registry, which outlives the server.
std::unique_ptr<platform::http::Server> newMetricsServer(platform::http::EventLoops& loops,
                                                         const config& cfg,
                                                         const observability& obs);

}  // namespace server
