// HTTP metrics: requests by route and status, their latency, and the requests in flight.
#pragma once

#include "platform/http/handler.h"
#include "platform/http/middleware/route_label.h"
#include "platform/metrics/registry.h"

namespace platform::http::middleware {

// A stage that registers in `registry`, and keeps up to date on every request:
//   http_requests_total{route,code}               counter
//   http_request_duration_seconds{route}          histogram (LatencyBuckets)
//   http_requests_in_flight                       gauge
// `route` is RouteLabel(req) and `code` the reply's status. A request whose reply is abandoned
// (AbortHandler, the connection closed without a reply) counts with code "0" unless a status
// was committed first. The duration runs from the moment the request enters this stage until
// the later stages return. Requests the server answers itself (a malformed or oversized
// request header) never reach a stage and are not counted.
//
// Cost on the request path: two label lookups (no lock, no allocation once the series exists)
// and relaxed atomic adds on the calling thread's shards.
// REQUIRES: `registry` outlives the stage; the names above are not registered yet.
Middleware Metrics(metrics::Registry& registry);

}  // namespace platform::http::middleware
