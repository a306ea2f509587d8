// Handlers and middleware.
//
// A handler serves one request by writing its reply. A middleware stage maps the next handler to
// a handler that wraps it. Chains and routes are built once at set-up and only read afterwards;
// a handler object must outlive every request it serves (coroutine lambdas keep referring to
// their captures while suspended).
#pragma once

#include <functional>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `last` in `stages`, the first stage outermost: a request passes stages[0] first.
inline Handler Chain(const std::vector<Middleware>& stages, Handler last) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) last = (*it)(std::move(last));
  return last;
}

}  // namespace platform::http
