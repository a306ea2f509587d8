/*
 * Turns the configuration into an optional metrics registry and access-log writer, then connects
 * them to the HTTP side. newObservability runs first and leaves a pointer null for what is off;
 * the later functions go by those pointers, not by the configuration. observerStages is needed
 * while the router's chain is being built, registerRuntimeMetrics once the pool and the public
 * server exist.
 */
#include "cmd/server/observability.h"

#include <unistd.h>

#include "internal/db/schema_metrics.h"
#include "internal/nps/queries.h"
#include "nps_version.h"
#include "platform/http/metrics/endpoint.h"
#include "platform/http/middleware/compress.h"
#include "platform/http/middleware/metrics.h"
#include "platform/http/middleware/recoverer.h"
#include "platform/http/router/router.h"
#include "platform/metrics/process.h"
#include "platform/pg/pool_metrics.h"

namespace server {
namespace {

namespace mw = platform::http::middleware;
constexpr int kMetricsCompressionLevel = 5;

void registerBuildInfo(platform::metrics::Registry& registry) {
  registry
      .AddGaugeFamily("nps_build_info", "The build of the running server; the value is 1.",
                      {"version"})
      .WithLabelValues({kNpsVersion})
      .Set(1);
}

}  // namespace

observability newObservability(const config& cfg) {
  observability obs;
  if (cfg.AccessLog) {
    mw::AccessLogWriter::Options options;
    options.fd = STDOUT_FILENO;
    // Captures IPChave by value rather than a reference to cfg, so the callback does not depend on
    // how long cfg lives.
    options.hash_address =
        [key = cfg.IPChave](const std::optional<platform::net::IPAddress>& address) {
          return nps::ipHash(address, key);
        };
    obs.access_log = std::make_shared<mw::AccessLogWriter>(std::move(options));
  }
  if (!cfg.MetricsAddr.empty()) {
    // On the heap, so references to the registry taken here and by the later functions stay valid
    // when obs is moved.
    obs.registry = std::make_unique<platform::metrics::Registry>();
    registerBuildInfo(*obs.registry);
    platform::metrics::RegisterProcessMetrics(*obs.registry);
    db::RegisterTableScriptMetrics(*obs.registry);
    obs.survey = std::make_unique<nps::SurveyMetrics>(*obs.registry);
    // Reads the writer set above, so that block has to come first. The capture shares ownership:
    // the writer lives at least as long as this callback.
    if (obs.access_log) {
      obs.registry->AddCounterFunc(
          "http_access_log_dropped_lines_total",
          "Access-log lines dropped because the output did not keep up or failed.",
          [log = obs.access_log] { return static_cast<double>(log->dropped()); });
    }
  }
  return obs;
}

std::vector<platform::http::Middleware> observerStages(const observability& obs) {
  std::vector<platform::http::Middleware> stages;
  // Added first, so the metrics stage wraps the access log.
  if (obs.registry) stages.push_back(mw::Metrics(*obs.registry));
  if (obs.access_log) stages.push_back(mw::AccessLog(obs.access_log));
  return stages;
}

void registerRuntimeMetrics(observability& obs, std::shared_ptr<platform::pg::Pool> pool,
                            const platform::http::Server& server) {
  if (!obs.registry) return;
  platform::pg::RegisterPoolMetrics(*obs.registry, std::move(pool));
  // This callback and the next hold `server` by reference and read it when called. In run the
  // registry outlives the server; they stay valid because the metrics listener that exposes the
  // registry is destroyed before it.
  obs.registry->AddGaugeFunc("http_open_connections", "Client connections open on ADDR.",
                             [&server] { return static_cast<double>(server.OpenConnections()); });
  obs.registry->AddCounterFunc(
      "http_header_budget_refusals_total",
      "Requests refused with 431 because the connections' headers held the whole header budget.",
      [&server] { return static_cast<double>(server.HeaderBudgetRefusals()); });
}

std::unique_ptr<platform::http::Server> newMetricsServer(platform::http::EventLoops& loops,
                                                         const config& cfg,
                                                         const observability& obs) {
  platform::http::Router router;
  // Outermost, so that a failure in compression is caught as well as one in the endpoint.
  router.Use(mw::Recoverer());
  router.Use(mw::Compress(kMetricsCompressionLevel));
  router.Get("/metrics", platform::http::MetricsEndpoint(*obs.registry));
  platform::http::ServerOptions options;
  options.addr = cfg.MetricsAddr;
  options.handler = router.Build();
  return std::make_unique<platform::http::Server>(loops, std::move(options));
}

}  // namespace server
