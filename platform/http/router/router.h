// The request router: routes by method and path, path parameters, groups mounted at a prefix,
// and a middleware chain folded once around the matcher.
//
// Patterns are "/"-separated segments, each fixed text, a parameter "{name}" (the text up to
// the next "/", never a "/"), or a last segment "*" (everything after the "/" before it, even
// nothing). Matching is by exact, case-sensitive text against RoutingPath(req), segment by
// segment, with no cleaning and no redirects:
//   - a fixed segment is tried before a parameter, a parameter before "*", backtracking when
//     the rest of the path or the method fails;
//   - a parameter may match the empty text when a "/" follows, never at the end of the path;
//   - "/static/*" matches "/static/" and everything below it, not "/static".
// The values land in req.params (appended, in pattern order; "*" under the name "*"), taken
// from the routing-path text, so they stay escaped when the escaped form was used. The matched
// route's pattern, with the prefixes of the groups above it, lands in req.route_pattern (left
// empty by the router's own replies), for middleware that labels requests by route.
//
// Replies of the router itself:
//   - a method other than CONNECT DELETE GET HEAD OPTIONS PATCH POST PUT TRACE (exactly, upper
//     case), whatever the path: 405, no Allow header, empty body;
//   - a route matches the path but not the method: 405, one "Allow" line per method registered
//     on the matching paths, empty body;
//   - no route matches: NotFound.
// There is no implicit HEAD for GET routes.
//
// A group mounted at "/p" receives "/p", "/p/" and "/p/..." for every known method, and matches
// the rest of the path from its "/" ("/" for the first two) against its own routes, under its
// own middleware, with the same replies.
//
// Misuse (a bad pattern or method, a duplicate route, middleware after a route, changes after
// Build) is a set-up error: it prints a message to standard error and aborts the process.
//
// Thread safety: set-up (everything up to Build) on one thread; the built handler may serve
// requests on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// The router's not-found reply: 404, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body "404 page not found\n".
void NotFound(ResponseWriter& w);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a stage to this router's chain, outermost first.
  // REQUIRES: no route or group added yet.
  void Use(Middleware stage);

  // Routes `method` (one of the nine, exactly) at `pattern` to `handler`.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  // Routes every known method at `pattern` to `handler`.
  void HandleAll(std::string_view pattern, const Handler& handler);

  void Connect(std::string_view pattern, Handler h) { Handle("CONNECT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Head(std::string_view pattern, Handler h) { Handle("HEAD", pattern, std::move(h)); }
  void Options(std::string_view pattern, Handler h) { Handle("OPTIONS", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Trace(std::string_view pattern, Handler h) { Handle("TRACE", pattern, std::move(h)); }

  // Mounts `group` at `prefix` (a pattern without "*" and without a trailing "/"). The group
  // is compiled when this router is built; it may not be changed afterwards.
  void Mount(std::string_view prefix, std::shared_ptr<Router> group);
  void Mount(std::string_view prefix, Router&& group);

  // The handler serving requests: this router's chain folded around its matcher. Freezes the
  // router: later changes abort. The returned handler owns everything it needs.
  Handler Build();

 private:
  struct Setup;
  // `prefix`: the patterns of the groups this router is mounted under, joined.
  Handler BuildAt(size_t depth, std::string_view prefix);

  std::unique_ptr<Setup> setup_;
};

}  // namespace platform::http
