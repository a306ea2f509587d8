/*
 * Drives a router carrying the metrics stage and checks the request counter, the latency histogram
 * and the in-flight gauge through the registry's text output. The fixture sets up routes that end
 * in different ways, and Serve runs one request through the built handler, handing back what was
 * thrown. Requests within a test share one registry, so the table test compares samples taken
 * before and after each request.
 */
#include "platform/http/middleware/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>

#include "platform/http/router/router.h"
#include "tests/support/exposition.h"
#include "tests/support/response_recorder.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;

using test_support::Sample;

// Serves one request to completion; what the handler threw, if anything.
std::exception_ptr Serve(const Handler& handler, const std::string& method,
                         const std::string& path) {
  Request req;
  req.method = method;
  // The test paths carry no query and no escapes, so the three forms coincide.
  req.path = req.raw_path = req.target = path;
  ResponseRecorder w;
  asio::io_context io;
  std::exception_ptr thrown;
  // Spawning only queues the coroutine; io.run() below drives it and returns when no work is left,
  // so the locals it refers to outlive it. An exception arrives in the completion callback instead
  // of leaving run().
  asio::co_spawn(io, handler(w, req), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  return thrown;
}

class MetricsStage : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    // Set on the router itself, because requests that match no route must be counted too: the
    // table expects a 404 and a 405 under "unmatched".
    router.Use(Metrics(registry_));
    router.Get("/created", [](ResponseWriter& w, Request&) -> Awaitable<void> {
      w.WriteHeader(201);
      w.WriteHeader(500);  // dropped by the writer: the first status is the reply's
      co_return;
    });
    router.Get("/silent", [](ResponseWriter&, Request&) -> Awaitable<void> { co_return; });
    router.Get("/body", [](ResponseWriter& w, Request&) -> Awaitable<void> {
      w.Write("hello");
      co_return;
    });
    router.Get("/abort", [](ResponseWriter&, Request&) -> Awaitable<void> {
      // The co_return after the throw is unreachable but needed: it makes the lambda a coroutine.
      // Without it the lambda would be a plain function that throws at the call, before there is
      // an awaitable to await.
      throw AbortHandler{};
      co_return;
    });
    router.Get("/abort-late", [](ResponseWriter& w, Request&) -> Awaitable<void> {
      w.WriteHeader(206);
      throw AbortHandler{};
      co_return;
    });
    router.Get("/in-flight", [this](ResponseWriter& w, Request&) -> Awaitable<void> {
      // Sampled from inside the handler, since the gauge is back at 0 by the time Serve returns.
      in_flight_seen_ = Sample(registry_.Expose(), "http_requests_in_flight");
      w.WriteHeader(200);
      co_return;
    });
    Router group;
    group.Get("/{id}", [](ResponseWriter& w, Request&) -> Awaitable<void> {
      w.WriteHeader(204);
      co_return;
    });
    router.Mount("/items", std::move(group));
    handler_ = router.Build();
  }

  // Declared before handler_ and so destroyed after it, as the stage inside the handler was given
  // this registry.
  metrics::Registry registry_;
  Handler handler_;
  // Empty until the in-flight route has run, so comparing it with 1 also proves that the handler
  // was reached.
  std::optional<double> in_flight_seen_;
};

TEST_F(MetricsStage, CountsByRoutePatternAndStatus) {
  struct Case {
    std::string method, path;
    bool throws;
    std::string series;  // the labels the request counts under
  };
  const std::vector<Case> cases = {
      {"GET", "/created", false, "{route=\"/created\",code=\"201\"}"},
      {"GET", "/silent", false, "{route=\"/silent\",code=\"200\"}"},
      {"GET", "/body", false, "{route=\"/body\",code=\"200\"}"},
      // The connection is dropped without a reply; counted, and the exception goes on.
      {"GET", "/abort", true, "{route=\"/abort\",code=\"0\"}"},
      {"GET", "/abort-late", true, "{route=\"/abort-late\",code=\"206\"}"},
      // Parameters never reach the labels: the pattern does.
      {"GET", "/items/42", false, "{route=\"/items/{id}\",code=\"204\"}"},
      {"GET", "/nowhere", false, "{route=\"unmatched\",code=\"404\"}"},
      {"POST", "/created", false, "{route=\"unmatched\",code=\"405\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string before = registry_.Expose();
    EXPECT_EQ(Serve(handler_, c.method, c.path) != nullptr, c.throws);
    std::string after = registry_.Expose();
    std::string counter = "http_requests_total" + c.series;
    // The two defaults differ on purpose. A series not yet exposed counts as 0 before the request,
    // but one still absent afterwards gives -1 and can never equal the earlier value plus one.
    EXPECT_EQ(Sample(after, counter).value_or(-1), Sample(before, counter).value_or(0) + 1)
        << after;
    // The histogram is labelled by route alone, so the labels are cut at the first comma:
    // {route="/created",code="201"} becomes {route="/created"}. The 404 and 405 cases therefore
    // share one histogram series, whose count goes from 1 to 2 on the second, while their counters
    // each go from 0 to 1.
    std::string route = c.series.substr(0, c.series.find(',')) + "}";
    std::string count = "http_request_duration_seconds_count" + route;
    EXPECT_EQ(Sample(after, count).value_or(-1), Sample(before, count).value_or(0) + 1);
    // Holds for the throwing cases as well, so the gauge must be lowered when an exception leaves
    // the handler.
    EXPECT_EQ(Sample(after, "http_requests_in_flight"), 0);
  }
}

TEST_F(MetricsStage, InFlightCountsTheRequestBeingServed) {
  EXPECT_EQ(Serve(handler_, "GET", "/in-flight"), nullptr);
  EXPECT_EQ(in_flight_seen_, 1);
  EXPECT_EQ(Sample(registry_.Expose(), "http_requests_in_flight"), 0);
}

TEST_F(MetricsStage, LatencyLandsInTheBuckets) {
  Serve(handler_, "GET", "/silent");
  std::string text = registry_.Expose();
  // A request served in memory takes far less than the largest bound and more than nothing.
  EXPECT_EQ(Sample(text, "http_request_duration_seconds_bucket{route=\"/silent\",le=\"15\"}"), 1);
  EXPECT_GT(Sample(text, "http_request_duration_seconds_sum{route=\"/silent\"}").value_or(0), 0);
}

}  // namespace
}  // namespace platform::http::middleware
