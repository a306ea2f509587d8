// One HTTP request as handlers and middleware see it.
//
// Thread safety: none; a request belongs to the connection task that serves it. Middleware may
// change it in place (the client address, the body, the context).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/body.h"
#include "platform/http/headers.h"
#include "platform/net/ip.h"

namespace platform::http {

// Path parameters matched by the router, in the order of the pattern.
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // as sent, case kept ("GET", "get" and "PROPFIND" are all possible)
  std::string target;     // the request-target as sent: "/a%2Fb?x=1"
  std::string raw_path;   // the path part of target, escaped as the client sent it
  std::string path;       // raw_path with its percent-escapes decoded
  std::string raw_query;  // the text after the first "?", without it; empty when none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  // The client's address: the connection's peer, unless middleware replaced it with an address
  // taken from a proxy header. nullopt when the peer's address could not be read.
  std::optional<net::IPAddress> remote_ip;
  // Ends when the handler returns, when the client's connection is lost, or at a deadline set by
  // middleware. Never null.
  context::Context::Ptr ctx = context::Context::Background();
  // Never null: a request without a body has one that is at its end at once.
  std::shared_ptr<Body> body = std::make_shared<StringBody>("");
  PathParams params;  // set by the router
  // The pattern of the route that matched, with the prefixes of the groups it is mounted under
  // ("/api/nps/{produto}/{id}", "/static/*"). Set by the router before it runs the route's
  // handler and left in place afterwards, so outer middleware reads it once the handler returns.
  // Empty when no route matched (the router's own 404 and 405) or the router was not reached. It
  // refers into the router's route table, which outlives every request the router serves.
  std::string_view route_pattern;

  // The value of path parameter `name`, or the empty text when the route has none by that name.
  std::string_view PathValue(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return v;
    }
    return {};
  }
};

}  // namespace platform::http
