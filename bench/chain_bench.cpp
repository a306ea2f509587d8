// The cost of the service's middleware chain and router per request, against an in-memory
// writer (no sockets): the seven stages in order around trivial handlers.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "internal/nps/middleware.h"
#include "platform/http/middleware/body_limit.h"
#include "platform/http/middleware/compress.h"
#include "platform/http/middleware/real_ip.h"
#include "platform/http/middleware/recoverer.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/middleware/timeout.h"
#include "platform/http/router/router.h"
#include "tests/support/response_recorder.h"

namespace {

using platform::Awaitable;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::ResponseRecorder;
namespace mw = platform::http::middleware;

// The body is 64 bytes: 25 before the id, 36 letters for the id and 3 after it. It is at namespace
// scope so that the handler can use it without a capture.
const std::string kJson = "{\"pode_abrir\":true,\"id\":\"" + std::string(36, 'a') + "\"}\n";

// Shared by FullChain and RouterOnly, so two runs on the same request differ by the middleware
// alone.
void AddRoutes(platform::http::Router& r) {
  r.Get("/healthz", [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(200);
    co_return;
  });
  platform::http::Router api;
  api.Post("/pedido", [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(kJson);
    co_return;
  });
  api.Patch("/{produto}/{id}", [](ResponseWriter& w, Request& req) -> Awaitable<void> {
    // Keeps the compiler from dropping the parameter lookup. For
    // "/api/nps/produto_x/0f6e2d4c-1a2b" the id is "0f6e2d4c-1a2b".
    benchmark::DoNotOptimize(req.PathValue("id"));
    w.WriteHeader(200);
    co_return;
  });
  // Comes after the api routes are added, because the move gives the sub-router away.
  r.Mount("/api/nps", std::move(api));
}

Handler FullChain() {
  platform::http::Router r;
  r.Use(mw::RequestID());
  r.Use(mw::RealIP());
  r.Use(mw::Recoverer());
  r.Use(mw::Timeout(std::chrono::seconds(15)));
  r.Use(mw::Compress(5));
  r.Use(nps::CORSMiddleware());
  r.Use(platform::http::middleware::BodyLimit(65536));
  AddRoutes(r);
  return r.Build();
}

Handler RouterOnly() {
  platform::http::Router r;
  AddRoutes(r);
  return r.Build();
}

Request MakeRequest(std::string method, std::string path, bool gzip) {
  Request req;
  req.method = std::move(method);
  req.path = path;
  req.raw_path = path;
  // The move has to be last: path has already been copied into two fields, and a copy taken after
  // it could find an empty string.
  req.target = std::move(path);
  req.remote_ip = platform::net::ParseIP("127.0.0.1");
  req.headers.Add("Host", "localhost");
  req.headers.Add("User-Agent", "bench");
  if (gzip) req.headers.Add("Accept-Encoding", "gzip, deflate, br");
  return req;
}

// Serves copies of `base` through `handler`, one per iteration, on one io_context thread.
void Serve(benchmark::State& state, const Handler& handler, const Request& base) {
  // The timed loop runs inside one coroutine, so starting the io_context is not part of the
  // figure. The lambda captures its surroundings by reference, which holds because run() does not
  // return until the coroutine has finished.
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        for (auto _ : state) {
          // The handler gets a mutable Request, so an iteration starts from a fresh copy and
          // nothing written to it reaches the next one. The copy is inside the timed region.
          Request req = base;
          ResponseRecorder w;
          co_await handler(w, req);
          benchmark::DoNotOptimize(w.status());
        }
      },
      asio::detached);
  io.run();
}

void BM_FullChain_Health(benchmark::State& state) {
  // The chain is a temporary that lives until Serve returns. It is built once, before timing
  // starts.
  Serve(state, FullChain(), MakeRequest("GET", "/healthz", true));
}
BENCHMARK(BM_FullChain_Health);

void BM_FullChain_JsonGzip(benchmark::State& state) {
  // Differs from BM_FullChain_JsonPlain only in the Accept-Encoding header.
  Serve(state, FullChain(), MakeRequest("POST", "/api/nps/pedido", true));
}
BENCHMARK(BM_FullChain_JsonGzip);

void BM_FullChain_JsonPlain(benchmark::State& state) {
  Serve(state, FullChain(), MakeRequest("POST", "/api/nps/pedido", false));
}
BENCHMARK(BM_FullChain_JsonPlain);

void BM_FullChain_Params(benchmark::State& state) {
  Serve(state, FullChain(), MakeRequest("PATCH", "/api/nps/produto_x/0f6e2d4c-1a2b", false));
}
BENCHMARK(BM_FullChain_Params);

void BM_FullChain_NotFound(benchmark::State& state) {
  // The path is neither "/healthz" nor under "/api/nps", so none of the registered handlers runs.
  Serve(state, FullChain(), MakeRequest("GET", "/nowhere/at/all", false));
}
BENCHMARK(BM_FullChain_NotFound);

// The harness alone (request copy, recorder, one coroutine): what the figures above include.
void BM_Baseline_HandlerOnly(benchmark::State& state) {
  Handler h = [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(200);
    co_return;
  };
  // The same request as in the two Params benchmarks, so the copy costs the same and this figure
  // can be subtracted from theirs.
  Serve(state, h, MakeRequest("PATCH", "/api/nps/produto_x/0f6e2d4c-1a2b", false));
}
BENCHMARK(BM_Baseline_HandlerOnly);

void BM_RouterOnly_Params(benchmark::State& state) {
  Serve(state, RouterOnly(), MakeRequest("PATCH", "/api/nps/produto_x/0f6e2d4c-1a2b", false));
}
BENCHMARK(BM_RouterOnly_Params);

}  // namespace

BENCHMARK_MAIN();
