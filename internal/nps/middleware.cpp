/*
 * Wraps a handler so that CORS headers are set before it runs, and answers OPTIONS without calling
 * it.
 */
#include "internal/nps/middleware.h"

namespace nps {
namespace {

using platform::Awaitable;
using platform::http::Handler;
using platform::http::Middleware;
using platform::http::Request;
using platform::http::ResponseWriter;

}  // namespace

Middleware CORSMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) -> Awaitable<void> {
      // Set ahead of the branch, so pre-flight answers and the handler's replies both start with
      // them.
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", "*");
      h.Set("Access-Control-Allow-Methods", "GET,POST,PATCH,OPTIONS");
      h.Set("Access-Control-Allow-Headers", "Content-Type, HX-Request");
      h.Set("Access-Control-Max-Age", "600");
      if (req.method == "OPTIONS") {
        w.WriteHeader(204);
        // The lambda is no coroutine, so it returns an awaitable that is already complete.
        return platform::Completed();
      }
      return next(w, req);
    };
  };
}

}  // namespace nps
