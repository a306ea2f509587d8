// The service's own stage of the middleware chain: CORS headers with pre-flight answers. (The
// request-body limit is the platform's, platform/http/middleware/body_limit.h.)
#pragma once

#include "platform/http/handler.h"

namespace nps {

// Sets, replacing earlier values, "Access-Control-Allow-Origin: *",
// "Access-Control-Allow-Methods: GET,POST,PATCH,OPTIONS",
// "Access-Control-Allow-Headers: Content-Type, HX-Request" and "Access-Control-Max-Age: 600" on
// every reply. A request whose method is exactly "OPTIONS" is answered 204 with no body, whatever
// its path, and nothing after this stage runs for it.
platform::http::Middleware CORSMiddleware();

}  // namespace nps
