// The service's own stages of the middleware chain: CORS headers with pre-flight answers, and
// the request-body limit (the platform's generic stage, platform/http/middleware/body_limit.h,
// under the name the service's chain is described by).
#pragma once

#include <cstdint>

#include "platform/http/handler.h"
#include "platform/http/middleware/body_limit.h"

namespace nps {

// Sets, replacing earlier values, "Access-Control-Allow-Origin: *",
// "Access-Control-Allow-Methods: GET,POST,PATCH,OPTIONS",
// "Access-Control-Allow-Headers: Content-Type, HX-Request" and "Access-Control-Max-Age: 600" on
// every reply. A request whose method is exactly "OPTIONS" is answered 204 with no body, whatever
// its path, and nothing after this stage runs for it.
platform::http::Middleware CORSMiddleware();

// A stage that lets a handler read at most `limit` bytes of the request body; reading past them
// fails as platform::http::middleware::BodyLimit describes.
inline platform::http::Middleware MaxBodyBytesMiddleware(int64_t limit) {
  return platform::http::middleware::BodyLimit(limit);
}

}  // namespace nps
