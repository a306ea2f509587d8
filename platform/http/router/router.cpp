/*
 * Collects routes, groups and middleware at set-up, then builds them into one Handler that serves
 * requests. Use, Handle and Mount check their input at once and abort the process on a mistake;
 * Build then freezes the router and copies its routes into a Table that is only read afterwards.
 * Each mounted group becomes a handler with a table of its own, built recursively, which the
 * parent holds like any other route. For a request, Dispatch matches its table's part of the path,
 * appends parameters and passes control on, perhaps to a group's Dispatch.
 */
#include "platform/http/router/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>

#include "platform/http/router/path.h"
#include "platform/http/router/route_tree.h"

namespace platform::http {
namespace {

using routing::Method;
using routing::Segment;

// Never returning lets callers use the checked value right after the test, as Handle does with
// `*m`.
[[noreturn]] void SetupError(std::string_view method, std::string_view pattern,
                             std::string_view what) {
  std::fprintf(stderr, "router: %.*s %.*s: %.*s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string> ParamNames(const std::vector<Segment>& segments) {
  std::vector<std::string> names;
  for (const Segment& s : segments) {
    if (s.kind == Segment::Kind::kParam) names.push_back(s.text);
    if (s.kind == Segment::Kind::kRest) names.emplace_back("*");
  }
  return names;
}

std::vector<Segment> WithRest(std::vector<Segment> segments) {
  segments.push_back({Segment::Kind::kRest, ""});
  return segments;
}

// The part of `path` after its first `depth` segments, from the "/" that follows them; "/" when
// nothing is left. This is what a group mounted `depth` segments deep matches against.
std::string_view SkipSegments(std::string_view path, size_t depth) {
  // For "/api/nps/7" and depth 2, `pos` moves to 4 and then 8, leaving "/7".
  size_t pos = 0;
  for (size_t i = 0; i < depth && pos < path.size(); ++i) {
    size_t next = path.find('/', pos + 1);
    pos = next == std::string_view::npos ? path.size() : next;
  }
  return pos >= path.size() ? std::string_view("/") : path.substr(pos);
}

struct Table {
  routing::RouteTree tree;
  std::deque<routing::Route> routes;  // stable addresses for the tree
  size_t depth = 0;
};

// Matching runs before anything is awaited, so a found route costs no coroutine of its own:
// the handler's awaitable is handed back as it is.
Awaitable<void> Dispatch(const Table& table, ResponseWriter& w, Request& req) {
  auto method = routing::ParseMethod(req.method);
  if (!method) {
    w.WriteHeader(405);
    return Completed();
  }
  routing::Match match;
  // Each nested group starts again from the request's full path, so `depth` counts segments from
  // the outermost router.
  table.tree.Find(SkipSegments(RoutingPath(req), table.depth), *method, match);
  if (match.route != nullptr) {
    const auto& names = match.route->param_names;
    size_t n = std::min(names.size(), match.value_count);
    req.params.reserve(req.params.size() + n);
    // Appended, not replaced: with a group at "/t/{a}" holding "/n/{b}", "/t/1/n/2" gives a=1 from
    // the parent and then b=2 from the group.
    for (size_t i = 0; i < n; ++i) req.params.emplace_back(names[i], match.values[i].view());
    if (!match.route->pattern.empty()) req.route_pattern = match.route->pattern;
    return match.route->handler(w, req);
  }
  if (match.path_matched) {
    for (size_t i = 0; i < routing::kMethodCount; ++i) {
      if (match.allowed & (1u << i)) w.Header().Add("Allow", MethodName(static_cast<Method>(i)));
    }
    w.WriteHeader(405);
    return Completed();
  }
  NotFound(w);
  return Completed();
}

}  // namespace

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

struct Router::Setup {
  struct RouteEntry {
    Method method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };
  struct MountEntry {
    std::string prefix;
    std::vector<Segment> segments;
    std::shared_ptr<Router> group;
  };

  std::vector<Middleware> stages;
  std::vector<RouteEntry> routes;
  std::vector<MountEntry> mounts;
  // The shapes registered so far, so that a duplicate fails where it is registered.
  routing::RouteTree shapes;
  // Only its address matters: Insert reads a null slot as free, so any non-null pointer marks a
  // shape as taken.
  routing::Route placeholder;
  bool frozen = false;

  void Claim(Method method, const std::vector<Segment>& segments, std::string_view pattern) {
    if (!shapes.Insert(method, segments, &placeholder)) {
      SetupError(MethodName(method), pattern, "a route for this method and path already exists");
    }
  }
};

Router::Router() : setup_(std::make_unique<Setup>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Use(Middleware stage) {
  if (setup_->frozen) SetupError("Use", "", "the router is already built");
  if (!setup_->routes.empty() || !setup_->mounts.empty()) {
    SetupError("Use", "", "all middleware must be added before the first route or group");
  }
  if (!stage) SetupError("Use", "", "empty middleware");
  setup_->stages.push_back(std::move(stage));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (setup_->frozen) SetupError(method, pattern, "the router is already built");
  auto m = routing::ParseMethod(method);
  if (!m) SetupError(method, pattern, "unknown method (use one of the nine, in upper case)");
  if (!handler) SetupError(method, pattern, "empty handler");
  auto segments = routing::ParsePattern(pattern);
  if (!segments) SetupError(method, pattern, segments.error());
  setup_->Claim(*m, *segments, pattern);
  setup_->routes.push_back({*m, std::string(pattern), std::move(*segments), std::move(handler)});
}

void Router::HandleAll(std::string_view pattern, const Handler& handler) {
  for (size_t i = 0; i < routing::kMethodCount; ++i) {
    Handle(MethodName(static_cast<Method>(i)), pattern, handler);
  }
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> group) {
  if (setup_->frozen) SetupError("Mount", prefix, "the router is already built");
  // Mounting a router into itself would make BuildAt recurse without end.
  if (!group || group.get() == this) SetupError("Mount", prefix, "no group to mount");
  if (prefix.size() < 2 || prefix.back() == '/') {
    SetupError("Mount", prefix, "a prefix is \"/\" and more, without a trailing \"/\"");
  }
  auto segments = routing::ParsePattern(prefix);
  if (!segments) SetupError("Mount", prefix, segments.error());
  // ParsePattern allows "*" only at the end and returns at least one segment, so looking at back()
  // is enough.
  if (segments->back().kind == Segment::Kind::kRest) {
    SetupError("Mount", prefix, "a prefix cannot hold \"*\"");
  }
  // Two shapes for each method: the prefix itself ("/api") and anything below it ("/api/",
  // "/api/x"). All nine methods are claimed, so it is the group that answers 405 for a method it
  // lacks.
  auto with_rest = WithRest(*segments);
  for (size_t i = 0; i < routing::kMethodCount; ++i) {
    setup_->Claim(static_cast<Method>(i), *segments, prefix);
    setup_->Claim(static_cast<Method>(i), with_rest, prefix);
  }
  // The group is stored, not built yet, so routes added to it before the outer Build still count.
  setup_->mounts.push_back({std::string(prefix), std::move(*segments), std::move(group)});
}

void Router::Mount(std::string_view prefix, Router&& group) {
  Mount(prefix, std::make_shared<Router>(std::move(group)));
}

Handler Router::Build() { return BuildAt(0, ""); }

// Entries are copied, not moved, because a group mounted at two prefixes is built once for each,
// with its own depth and pattern prefix. Freezing makes a later Use, Handle or Mount abort instead
// of being silently left out of the built table.
Handler Router::BuildAt(size_t depth, std::string_view prefix) {
  setup_->frozen = true;
  auto table = std::make_shared<Table>();
  table->depth = depth;
  for (const auto& entry : setup_->routes) {
    table->routes.push_back(
        {entry.handler, ParamNames(entry.segments), std::string(prefix) + entry.pattern});
    // The result needs no check: Claim has already refused duplicates of the same shapes.
    table->tree.Insert(entry.method, entry.segments, &table->routes.back());
  }
  for (const auto& mount : setup_->mounts) {
    // Depth and prefix add up on the way down: a group at "/nps" inside one at "/api" is built
    // with depth 2 and prefix "/api/nps".
    Handler group =
        mount.group->BuildAt(depth + mount.segments.size(), std::string(prefix) + mount.prefix);
    // Once a mount is matched, the group's answer is final: the parent tries no other route after
    // a 404 from it.
    table->routes.push_back({std::move(group), ParamNames(mount.segments), ""});
    const routing::Route* route = &table->routes.back();
    auto with_rest = WithRest(mount.segments);
    for (size_t i = 0; i < routing::kMethodCount; ++i) {
      table->tree.Insert(static_cast<Method>(i), mount.segments, route);
      table->tree.Insert(static_cast<Method>(i), with_rest, route);
    }
  }
  // The handler shares ownership of the table, so it works after the Router is gone, and the
  // route_pattern views stay valid as long as the handler lives.
  Handler matcher = [table](ResponseWriter& w, Request& req) { return Dispatch(*table, w, req); };
  return Chain(setup_->stages, std::move(matcher));
}

}  // namespace platform::http
