// The route table: the middleware chain every request passes, the platform routes (health,
// static files, the test page) and the survey routes.
#pragma once

#include <memory>
#include <vector>

#include "internal/nps/handlers.h"
#include "internal/nps/previa.h"
#include "internal/painel/handlers.h"
#include "platform/http/router/router.h"

namespace server {

// The directory served at /static, relative to the working directory.
inline constexpr const char* kStaticRoot = "web/static";

// A router with the whole middleware chain installed, outermost first: request id, client
// address from proxy headers, then `observers` (stages that only watch requests: metrics, the
// access log; none by default), failure recovery, 15-second deadline, compression, CORS, 64 KiB
// body limit. No route is registered yet.
platform::http::Router newRouterWithChain(
    const std::vector<platform::http::Middleware>& observers = {});

// GET /healthz, /static/* (every method) and GET /teste.html.
void addPlatformRoutes(platform::http::Router& router);

// The groups /api/nps (POST /pedido, PATCH /{produto}/{id}) and /nps (GET /{produto}/{id}/form),
// bound to the one Handlers record, and the preview's two routes (PATCH /api/nps/{produto}/previa,
// GET /nps/{produto}/previa/form), which the router tries before the request routes.
void mountSurveyRoutes(platform::http::Router& router,
                       std::shared_ptr<const nps::Handlers> handlers,
                       std::shared_ptr<const nps::Previa> previa);

// The results dashboard's group at /painel. REQUIRES: `painel` outlives the router.
void mountPainelRoutes(platform::http::Router& router, const painel::Painel& painel);

}  // namespace server
