/*
 * Assembles the public router: first the middleware chain, then the platform routes, then the
 * survey and dashboard groups mounted under their prefixes. The survey handlers are captured as
 * shared pointers, so they live as long as the routes that call them, while the dashboard is
 * passed by reference and stays owned by the caller.
 */
#include "cmd/server/routes.h"

#include <chrono>
#include <string>

#include "internal/nps/middleware.h"
#include "platform/http/fileserver/file_server.h"
#include "platform/http/middleware/compress.h"
#include "platform/http/middleware/real_ip.h"
#include "platform/http/middleware/recoverer.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/middleware/timeout.h"

namespace server {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;
namespace mw = platform::http::middleware;

// Longer than the 10-second shutdown limit in main.cpp, so a request that uses its whole deadline
// can outlast a graceful shutdown.
constexpr auto kRequestDeadline = std::chrono::seconds(15);
constexpr int kCompressionLevel = 5;
constexpr int64_t kMaxBodyBytes = 65536;
constexpr const char* kTestPage = "web/static/teste.html";

// 200, no body, no content type; the database is not touched.
platform::Awaitable<void> health(ResponseWriter& w, Request&) {
  w.WriteHeader(200);
  co_return;
}

}  // namespace

Router newRouterWithChain(const std::vector<platform::http::Middleware>& observers) {
  Router router;
  router.Use(mw::RequestID());
  router.Use(mw::RealIP());
  // Inside the two above, so that they see the request identifier and the client address the
  // handlers see; outside the rest, so that they see the 500 of recovery and the 504 of the
  // deadline.
  for (const auto& stage : observers) router.Use(stage);
  // Outside the four stages below, so a failure in one of them is recovered just as one in a
  // handler is.
  router.Use(mw::Recoverer());
  router.Use(mw::Timeout(kRequestDeadline));
  router.Use(mw::Compress(kCompressionLevel));
  // Wraps the body limit, so a reply produced further in still passes through CORS.
  router.Use(nps::CORSMiddleware());
  router.Use(nps::MaxBodyBytesMiddleware(kMaxBodyBytes));
  return router;
}

void addPlatformRoutes(Router& router) {
  router.Get("/healthz", health);
  // The prefix is removed before the file lookup: /static/teste.html becomes /teste.html under
  // web/static, the same file that /teste.html serves below.
  router.HandleAll("/static/*",
                   platform::http::StripPrefix("/static", platform::http::FileServer(kStaticRoot)));
  router.Get("/teste.html", platform::http::ServeFile(kTestPage));
}

void mountSurveyRoutes(Router& router, std::shared_ptr<const nps::Handlers> handlers,
                       std::shared_ptr<const nps::Previa> previa) {
  auto api = std::make_shared<Router>();
  api->Post("/pedido",
            [handlers](ResponseWriter& w, Request& r) { return handlers->PostPedido(w, r); });
  api->Patch("/{produto}/{id}",
             [handlers](ResponseWriter& w, Request& r) { return handlers->PatchResposta(w, r); });
  // A path such as /loja/previa also fits the pattern above, with "previa" as the id. The fixed
  // segment wins although it is registered later, so a request whose id is "previa" cannot be
  // reached here.
  api->Patch("/{produto}/previa",
             [previa](ResponseWriter& w, Request& r) { return previa->PatchResposta(w, r); });
  router.Mount("/api/nps", api);

  auto form = std::make_shared<Router>();
  form->Get("/{produto}/{id}/form",
            [handlers](ResponseWriter& w, Request& r) { return handlers->GetForm(w, r); });
  form->Get("/{produto}/previa/form",
            [previa](ResponseWriter& w, Request& r) { return previa->GetForm(w, r); });
  router.Mount("/nps", form);
}

void mountPainelRoutes(Router& router, const painel::Painel& painel) {
  router.Mount("/painel", painel.Routes());
}

}  // namespace server
