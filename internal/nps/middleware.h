// The service's own two stages of the middleware chain: CORS headers with pre-flight answers,
// and the request-body size limit.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/http/body.h"
#include "platform/http/handler.h"

namespace nps {

// Sets, replacing earlier values, "Access-Control-Allow-Origin: *",
// "Access-Control-Allow-Methods: GET,POST,PATCH,OPTIONS",
// "Access-Control-Allow-Headers: Content-Type, HX-Request" and "Access-Control-Max-Age: 600" on
// every reply. A request whose method is exactly "OPTIONS" is answered 204 with no body, whatever
// its path, and nothing after this stage runs for it.
platform::http::Middleware CORSMiddleware();

// Replaces the request's body with one that delivers at most `limit` bytes. The read that would
// pass the limit delivers the bytes up to it; that read, when it has nothing left to deliver,
// and every later one fail with the error "http: request body too large". A body of exactly `limit`
// bytes reads to its end normally. Nothing is refused in advance (a larger Content-Length is
// accepted) and the connection is left as it is: the handler decides the reply.
// REQUIRES: limit >= 0.
platform::http::Middleware MaxBodyBytesMiddleware(int64_t limit);

// The reader MaxBodyBytesMiddleware installs, over `inner`.
std::shared_ptr<platform::http::Body> LimitBody(std::shared_ptr<platform::http::Body> inner,
                                                int64_t limit);

}  // namespace nps
