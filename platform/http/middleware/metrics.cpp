/*
 * Counts and times requests by wrapping each handler in a coroutine that records the outcome once
 * the handler has returned or thrown. The wrapped handlers and the gauge callback share one
 * HttpMetrics through a shared_ptr, which keeps it alive as long as one of them exists. Observe
 * runs the later stages against a ReplyMeter and hands the status it noted to Record.
 */
#include "platform/http/middleware/metrics.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "platform/http/middleware/reply_meter.h"

namespace platform::http::middleware {
namespace {

using Clock = std::chrono::steady_clock;

struct HttpMetrics {
  explicit HttpMetrics(metrics::Registry& registry)
      : requests(registry.AddCounterFamily("http_requests_total",
                                           "HTTP requests served, by route pattern and status.",
                                           {"route", "code"})),
        duration(registry.AddHistogramFamily(
            "http_request_duration_seconds",
            "Time from the start of a request until its handler returned, by route pattern.",
            {"route"}, metrics::LatencyBuckets())) {}

  metrics::Family<metrics::Counter>& requests;
  metrics::Family<metrics::Histogram>& duration;
  // In flight = started - finished, computed when scraped: two sharded counters cost less on
  // the request path than one gauge that every thread moves.
  metrics::Counter started;
  metrics::Counter finished;
};

void Record(HttpMetrics& m, const Request& req, int status, Clock::time_point start) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string_view route = RouteLabel(req);
  // The longest int, "-2147483648", takes 11 characters, so the conversion cannot run out of room
  // and ec needs no check.
  char code[12];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  m.requests.WithLabelValues({route, std::string_view(code, static_cast<size_t>(end - code))})
      .Inc();
  m.duration.WithLabelValues({route}).Observe(seconds);
  m.finished.Inc();
}

Awaitable<void> Observe(HttpMetrics& m, const Handler& next, ResponseWriter& w, Request& req) {
  Clock::time_point start = Clock::now();
  m.started.Inc();
  ReplyMeter meter(w);
  try {
    co_await next(meter, req);
  } catch (...) {
    // status() stays 0 when nothing was committed, whereas FinalStatus() would count the abandoned
    // reply as 200.
    Record(m, req, meter.status(), start);
    throw;
  }
  Record(m, req, meter.FinalStatus(), start);
}

}  // namespace

Middleware Metrics(metrics::Registry& registry) {
  auto m = std::make_shared<HttpMetrics>(registry);
  registry.AddGaugeFunc("http_requests_in_flight", "HTTP requests being served.", [m] {
    // Finished first: a request that ends between the two reads is then never counted as
    // finished without having started.
    double finished = static_cast<double>(m->finished.Value());
    return static_cast<double>(m->started.Value()) - finished;
  });
  return [m](Handler next) -> Handler {
    return [m, next = std::move(next)](ResponseWriter& w, Request& req) {
      // The coroutine holds references to *m and next, which this closure keeps alive, so the
      // closure must outlive the awaitable.
      return Observe(*m, next, w, req);
    };
  };
}

}  // namespace platform::http::middleware
