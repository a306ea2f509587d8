// Request deadlines.
#pragma once

#include <chrono>

#include "platform/http/handler.h"

namespace platform::http::middleware {

// A stage that gives later stages a request whose context ends `limit` from now (or earlier
// with its parent). The handler is not stopped at the deadline; only the context ends. When
// later stages return, normally or by an exception (which is thrown on), the context is
// ended, and if its deadline had passed by then the reply gets status 504 with no body (the
// writer drops it, with the server's warning line, when a status was already sent). The
// request's own context is put back on the way out.
// REQUIRES: limit > 0.
Middleware Timeout(std::chrono::milliseconds limit);

}  // namespace platform::http::middleware
