// The service's own two stages of the middleware chain: CORS headers with pre-flight answers,
// and the request-body size limit.
#pragma once

#include <cstdint>

#include "platform/http/handler.h"

namespace nps {

// Sets, replacing earlier values, "Access-Control-Allow-Origin: *",
// "Access-Control-Allow-Methods: GET,POST,PATCH,OPTIONS",
// "Access-Control-Allow-Headers: Content-Type, HX-Request" and "Access-Control-Max-Age: 600" on
// every reply. A request whose method is exactly "OPTIONS" is answered 204 with no body, whatever
// its path, and nothing after this stage runs for it.
platform::http::Middleware CORSMiddleware();

// The platform's body limit (platform/http/middleware/body_limit.h) at `limit` bytes: the body
// delivers at most that many, and the read past it fails with "http: request body too large";
// nothing is refused in advance and the handler decides the reply.
// REQUIRES: limit >= 0.
platform::http::Middleware MaxBodyBytesMiddleware(int64_t limit);

}  // namespace nps
