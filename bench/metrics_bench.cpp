// The cost of counting on the request path: the metric types alone, on one thread and on many
// at once (where one shared atomic would bounce its cache line between cores), and the
// service's middleware chain with and without the metrics stage.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "internal/nps/middleware.h"
#include "platform/http/middleware/body_limit.h"
#include "platform/http/middleware/compress.h"
#include "platform/http/middleware/metrics.h"
#include "platform/http/middleware/real_ip.h"
#include "platform/http/middleware/recoverer.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/middleware/timeout.h"
#include "platform/http/router/router.h"
#include "platform/metrics/registry.h"
#include "platform/net/ip.h"
#include "tests/support/response_recorder.h"

namespace {

using platform::Awaitable;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::ResponseRecorder;
namespace metrics = platform::metrics;
namespace mw = platform::http::middleware;

metrics::Registry& TheRegistry() {
  // Never deleted, so the references that the benchmarks keep in their own statics stay valid
  // until the process ends, whatever the order of static destruction.
  static auto* registry = new metrics::Registry();
  return *registry;
}

void BM_Counter_Inc(benchmark::State& state) {
  // The benchmark function runs once per thread and again for further runs. The static makes the
  // registration happen once and gives the threads the same counter.
  static metrics::Counter& c = TheRegistry().AddCounter("bench_counter_total", "");
  for (auto _ : state) c.Inc();
}
// Runs with 1, 2, 4, 8 and 16 threads, measured by wall clock.
BENCHMARK(BM_Counter_Inc)->ThreadRange(1, 16)->UseRealTime();

// What the shards save: one atomic that every thread adds to.
void BM_SharedAtomic_Inc(benchmark::State& state) {
  // Static, so the threads contend for one cache line. Relaxed order is enough, since nothing else
  // is published through the count.
  static std::atomic<uint64_t> c{0};
  for (auto _ : state) c.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomic_Inc)->ThreadRange(1, 16)->UseRealTime();

void BM_Family_LookupAndInc(benchmark::State& state) {
  static auto& f = TheRegistry().AddCounterFamily("bench_family_total", "", {"route", "code"});
  // The values follow the order of the label names: route, then code. The lookup is repeated per
  // iteration, so the excess over BM_Counter_Inc is its cost.
  for (auto _ : state) f.WithLabelValues({"/api/nps/{produto}/{id}", "200"}).Inc();
}
BENCHMARK(BM_Family_LookupAndInc)->ThreadRange(1, 16)->UseRealTime();

void BM_Histogram_Observe(benchmark::State& state) {
  static metrics::Histogram& h =
      TheRegistry().AddHistogram("bench_seconds", "", metrics::LatencyBuckets());
  double v = 0.0001;
  for (auto _ : state) {
    h.Observe(v);
    // Spreads the observations over the range instead of hitting one bucket: v grows from 0.0001
    // by half each time, through 0.748 to 1.122 after 23 steps, and then starts again. Each thread
    // has its own v.
    v = v < 1 ? v * 1.5 : 0.0001;
  }
}
BENCHMARK(BM_Histogram_Observe)->ThreadRange(1, 16)->UseRealTime();

void BM_Expose(benchmark::State& state) {
  // A registry of its own, so that metrics registered by the other benchmarks do not enlarge the
  // output.
  metrics::Registry r;
  auto& f = r.AddCounterFamily("x_total", "", {"route", "code"});
  auto& h = r.AddHistogramFamily("x_seconds", "", {"route"}, metrics::LatencyBuckets());
  // Makes 7 × 4 = 28 counters and 7 histograms before the loop, so the timing covers the
  // exposition alone.
  for (const char* route : {"/a", "/b", "/c", "/d", "/e", "/f", "/g"}) {
    for (const char* code : {"200", "400", "404", "500"}) f.WithLabelValues({route, code}).Inc();
    h.WithLabelValues({route}).Observe(0.01);
  }
  for (auto _ : state) benchmark::DoNotOptimize(r.Expose());
}
BENCHMARK(BM_Expose);

Handler Chain(bool with_metrics, metrics::Registry& registry) {
  platform::http::Router r;
  r.Use(mw::RequestID());
  r.Use(mw::RealIP());
  // The one difference between the two chains. The stage sits after RealIP and before Recoverer.
  if (with_metrics) r.Use(mw::Metrics(registry));
  r.Use(mw::Recoverer());
  r.Use(mw::Timeout(std::chrono::seconds(15)));
  r.Use(mw::Compress(5));
  r.Use(nps::CORSMiddleware());
  r.Use(platform::http::middleware::BodyLimit(65536));
  r.Get("/healthz", [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(200);
    co_return;
  });
  return r.Build();
}

void ServeHealth(benchmark::State& state, bool with_metrics) {
  // Declared before the handler, so it is destroyed after it: the chain may have been built with a
  // reference to this registry.
  metrics::Registry registry;
  Handler handler = Chain(with_metrics, registry);
  Request base;
  base.method = "GET";
  base.path = base.raw_path = base.target = "/healthz";
  base.remote_ip = platform::net::ParseIP("127.0.0.1");
  base.headers.Add("Host", "localhost");
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        for (auto _ : state) {
          // A fresh copy per iteration, since the handler may change the request. Both variants
          // pay for it, so it cancels out when they are compared.
          Request req = base;
          ResponseRecorder w;
          co_await handler(w, req);
          benchmark::DoNotOptimize(w.status());
        }
      },
      asio::detached);
  io.run();
}

void BM_Chain_Health(benchmark::State& state) { ServeHealth(state, false); }
BENCHMARK(BM_Chain_Health);

// Subtract BM_Chain_Health to get the cost of the metrics stage per request.
void BM_ChainWithMetrics_Health(benchmark::State& state) { ServeHealth(state, true); }
BENCHMARK(BM_ChainWithMetrics_Health);

}  // namespace

BENCHMARK_MAIN();
