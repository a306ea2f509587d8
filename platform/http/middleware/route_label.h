// How observers of requests (metrics, the access log) name a request's route.
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace platform::http::middleware {

// The name of requests that no route matched: the router's own 404 and 405 replies, and
// requests answered before the router (a CORS pre-flight, for instance).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// The route of `req` once later stages have returned: its route pattern, or kUnmatchedRoute.
// Route patterns come from the route table, so the set of names is bounded.
inline std::string_view RouteLabel(const Request& req) {
  return req.route_pattern.empty() ? kUnmatchedRoute : req.route_pattern;
}

}  // namespace platform::http::middleware
