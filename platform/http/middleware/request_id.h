// Request identifiers: every request gets one in its context.
#pragma once

#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/http/handler.h"

namespace platform::http::middleware {

// The context key under which RequestID stores the identifier.
inline const context::Key<std::string> kRequestIDKey;

// The longest "X-Request-Id" value kept as the request's identifier.
inline constexpr size_t kMaxRequestIDBytes = 128;

// A stage that puts the request's identifier in its context: the first "X-Request-Id" value
// when it is 1 to kMaxRequestIDBytes printable ASCII bytes (space to '~'), else a new one,
// "<host>/<random>-NNNNNN": a prefix fixed once per process from the host name and ten random
// characters, and a counter (atomic, from 1, at least six digits). A client's identifier ends up
// in logs, so one that is long or holds other bytes is replaced rather than copied. The
// identifier is never sent back in a reply.
Middleware RequestID();

// The identifier RequestID stored in `req`'s context, or the empty text.
std::string_view RequestIDFrom(const Request& req);

}  // namespace platform::http::middleware
