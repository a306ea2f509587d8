// The router over the service's route table on arbitrary methods and paths: it never crashes
// and answers only with a handler, 404 or 405; a reached handler's parameters never hold "/"
// and put back together give the routing path; a 405 names in Allow only methods registered on
// that path, each of which reaches a handler for the same path, never the method asked; a 404
// for one known method is a 404 for every known method.
//
// Input: byte 0 picks the method (the nine, or misspelt ones, or the text up to the first 0xFF
// byte); the rest is the raw path, and, when byte 0 says so, the decoded path comes after a
// further 0xFF byte instead of being the decoding of the raw path.
//
// fuzz-link: platform_http platform_http_router
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/router/path.h"
#include "platform/http/router/router.h"
#include "platform/text/url.h"
#include "tests/support/response_recorder.h"

namespace {

using platform::Awaitable;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;
using test_support::ResponseRecorder;

constexpr std::string_view kKnown[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                       "PATCH",   "POST",   "PUT", "TRACE"};
constexpr std::string_view kOdd[] = {"get", "Patch", "PROPFIND", "", "GET ", "PATCHX"};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A handler that answers 200 with its own name, so the reply says which route was taken.
Handler Named(std::string name) {
  return [name = std::move(name)](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(200);
    w.Write(name);
    co_return;
  };
}

// The service's table: health, static files, the test page, and the two survey groups.
const Handler& ServiceRoutes() {
  static const Handler* built = [] {
    Router root;
    root.Get("/healthz", Named("health"));
    root.HandleAll("/static/*", Named("static"));
    root.Get("/teste.html", Named("teste"));
    auto api = std::make_shared<Router>();
    api->Post("/pedido", Named("pedido"));
    api->Patch("/{produto}/{id}", Named("resposta"));
    root.Mount("/api/nps", api);
    auto form = std::make_shared<Router>();
    form->Get("/{produto}/{id}/form", Named("form"));
    root.Mount("/nps", form);
    return new Handler(root.Build());
  }();
  return *built;
}

// The methods registered for each handler name.
bool Registered(std::string_view handler, std::string_view method) {
  if (handler == "static") return true;
  if (handler == "pedido") return method == "POST";
  if (handler == "resposta") return method == "PATCH";
  return method == "GET";
}

struct Reply {
  ResponseRecorder recorder;
  Request request;
};

std::unique_ptr<Reply> Dispatch(std::string_view method, std::string_view raw_path,
                                std::string_view path) {
  static boost::asio::io_context io;
  auto reply = std::make_unique<Reply>();
  reply->request.method = std::string(method);
  reply->request.raw_path = std::string(raw_path);
  reply->request.path = std::string(path);
  bool done = false;
  boost::asio::co_spawn(io, ServiceRoutes()(reply->recorder, reply->request),
                        [&](std::exception_ptr e) {
                          Check(!e);
                          done = true;
                        });
  io.restart();
  io.run();
  Check(done);
  return reply;
}

std::string_view Param(const Request& r, std::string_view name) {
  std::string_view value = r.PathValue(name);
  Check(value.find('/') == std::string_view::npos || name == "*");
  return value;
}

void CheckHandlerReply(const Reply& reply, std::string_view method) {
  const Request& r = reply.request;
  std::string_view name = reply.recorder.body();
  std::string_view routing = platform::http::RoutingPath(r);
  Check(Registered(name, method));
  for (const auto& [key, value] : r.params) {
    if (key != "*") Check(value.find('/') == std::string::npos);
  }
  if (name == "health") {
    Check(routing == "/healthz" && r.params.empty());
  } else if (name == "teste") {
    Check(routing == "/teste.html" && r.params.empty());
  } else if (name == "static") {
    Check(routing.starts_with("/static/"));
    Check(r.params.size() == 1 && Param(r, "*") == routing.substr(8));
  } else if (name == "pedido") {
    Check(routing == "/api/nps/pedido" && r.params.empty());
  } else if (name == "resposta") {
    Check(r.params.size() == 2);
    std::string_view id = Param(r, "id");
    Check(!id.empty());
    Check(routing == "/api/nps/" + std::string(Param(r, "produto")) + "/" + std::string(id));
  } else if (name == "form") {
    Check(r.params.size() == 2);
    Check(routing ==
          "/nps/" + std::string(Param(r, "produto")) + "/" + std::string(Param(r, "id")) + "/form");
  } else {
    Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view method;
  if ((pick & 15) < std::size(kKnown)) {
    method = kKnown[pick & 15];
  } else if ((pick & 15) < std::size(kKnown) + std::size(kOdd)) {
    method = kOdd[(pick & 15) - std::size(kKnown)];
  } else {
    size_t sep = rest.find('\xFF');
    method = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  std::string_view raw_path = rest;
  std::string path;
  if (pick & 16) {
    size_t sep = rest.find('\xFF');
    raw_path = rest.substr(0, sep);
    if (sep != std::string_view::npos) path = std::string(rest.substr(sep + 1));
  } else if (!platform::text::PercentDecode(raw_path, path)) {
    return 0;  // the connection refuses such a request before routing
  }

  auto reply = Dispatch(method, raw_path, path);
  int status = reply->recorder.status();
  std::vector<std::string_view> allow = reply->recorder.committed_headers().Values("Allow");
  bool known = std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);

  if (status == 200) {
    Check(known);
    CheckHandlerReply(*reply, method);
  } else if (status == 405) {
    Check(reply->recorder.body().empty());
    Check(known == !allow.empty());
    for (size_t i = 0; i < allow.size(); ++i) {
      Check(allow[i] != method);
      for (size_t j = 0; j < i; ++j) Check(allow[i] != allow[j]);
      Check(std::find(std::begin(kKnown), std::end(kKnown), allow[i]) != std::end(kKnown));
      auto other = Dispatch(allow[i], raw_path, path);
      Check(other->recorder.status() == 200);
      CheckHandlerReply(*other, allow[i]);
    }
  } else {
    Check(status == 404);
    Check(known);
    Check(allow.empty());
    Check(reply->recorder.body() == "404 page not found\n");
    Check(reply->recorder.committed_headers().Get("Content-Type") == "text/plain; charset=utf-8");
    Check(reply->recorder.committed_headers().Get("X-Content-Type-Options") == "nosniff");
    for (std::string_view other_method : kKnown) {
      Check(Dispatch(other_method, raw_path, path)->recorder.status() == 404);
    }
  }
  return 0;
}
