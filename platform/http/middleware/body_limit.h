// Request-body size limits.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/http/body.h"
#include "platform/http/handler.h"

namespace platform::http::middleware {

// A stage that replaces the request's body with one that delivers at most `limit` bytes (the
// request itself is changed, not copied). The read that would pass the limit delivers the bytes
// up to it; that read, when it has nothing left to deliver, and every later one fail with the
// error "http: request body too large". A body of exactly `limit` bytes reads to its end normally.
// Nothing is refused in advance (a larger Content-Length is accepted) and the connection is left as
// it is: the handler decides the reply. REQUIRES: limit >= 0 (a negative one ends the process with
// a message).
Middleware BodyLimit(int64_t limit);

// The reader BodyLimit installs, over `inner`. Failures of `inner` pass through unchanged.
std::shared_ptr<Body> LimitBody(std::shared_ptr<Body> inner, int64_t limit);

}  // namespace platform::http::middleware
