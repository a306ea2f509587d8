/*
 * Checks the router in three ways: in memory, over real sockets, and by misusing it until it
 * aborts. Most tests build a Router, turn it into one Handler with Build, make a request with
 * MakeRequest and run it to the end with Serve. Handlers made by Mark note which route ran and
 * with which parameters, in a Reached that the test owns and must clear between cases. The tests
 * together fix the rules for matching, for the router's own 404 and 405 replies, for middleware
 * order in mounted groups and for escaped paths.
 */
#include "platform/http/router/router.h"

#include <gtest/gtest.h>

#include "platform/http/router/path.h"
#include "tests/support/http_client.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"
#include "tests/support/test_server.h"

namespace platform::http {
namespace {

using test_support::ResponseRecorder;

// Runs `handler` on one request to completion; an exception escaping it fails the test.
ResponseRecorder Serve(const Handler& handler, Request& req) {
  ResponseRecorder w;
  test_support::RunToEnd(handler(w, req));
  return w;
}

// An empty `raw_path` stands for the standard escaping of `path`, so "/a b" gets the raw form
// "/a%20b". A case passes its own raw path to play a client that escaped differently.
Request MakeRequest(std::string method, std::string path, std::string raw_path = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // Escapes `req.path` and not `path`, which has already been moved from.
  req.raw_path = raw_path.empty() ? EscapePath(req.path) : std::move(raw_path);
  req.target = req.raw_path;
  return req;
}

// A handler that answers 200 and records which route ran and with which parameters.
struct Reached {
  std::string name;
  PathParams params;
};

Handler Mark(std::string name, Reached& reached) {
  // A coroutine lambda reads its captures through the closure object, so the handler must stay
  // alive until the call has finished; Serve makes sure of that by running it to the end.
  // `reached` is held by reference and must outlive the handler.
  return [name, &reached](ResponseWriter& w, Request& req) -> Awaitable<void> {
    reached = {name, req.params};
    w.WriteHeader(200);
    co_return;
  };
}

// The service's own table, plus a few routes that exercise backtracking.
class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Router root;
    root.Get("/", Mark("root", reached_));
    root.Get("/healthz", Mark("health", reached_));
    root.HandleAll("/static/*", Mark("static", reached_));
    root.Get("/teste.html", Mark("teste", reached_));
    root.Get("/files/{name}/info", Mark("file-info", reached_));
    root.Get("/files/latest/raw", Mark("latest-raw", reached_));
    root.Get("/files/{name}/raw", Mark("file-raw", reached_));
    root.Get("/m/{x}", Mark("m-param", reached_));
    root.Post("/m/fixed", Mark("m-fixed", reached_));

    // Routes in a group are written relative to the mount prefix: "/pedido" here answers
    // "/api/nps/pedido".
    Router api;
    api.Post("/pedido", Mark("pedido", reached_));
    api.Patch("/{produto}/{id}", Mark("patch", reached_));
    root.Mount("/api/nps", std::move(api));

    // Mounted through a shared pointer, while `api` above is moved in, so the fixture covers both
    // forms of Mount.
    auto form = std::make_shared<Router>();
    form->Get("/{produto}/{id}/form", Mark("form", reached_));
    root.Mount("/nps", form);

    // The routers are locals of SetUp, so the built handler must keep what it needs of them for
    // the test body.
    handler_ = root.Build();
  }

  // Declared before `handler_`, whose marks refer to it, so it is destroyed after it.
  Reached reached_;
  Handler handler_;
};

TEST_F(RouterTable, MatchesAndReplies) {
  struct Case {
    std::string method, path, raw_path;  // raw_path empty: the standard escaping of path
    int status;
    std::vector<std::string> allow;
    std::string reached;  // empty: no handler runs
    PathParams params;
  };
  // A method the router does not know gets 405 without an Allow field whatever the path, as
  // PROPFIND on "/nowhere" shows; a known one gets 404 there. An empty segment can fill a
  // parameter in the middle of a path ("/api/nps//abc" gives produto "") but not at its end
  // ("/api/nps/abc/" is 404). The star may be empty, yet it needs its slash: "/static/" matches
  // and "/static" does not.
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", 200, {}, "health", {}},
      {"HEAD", "/healthz", "", 405, {"GET"}, "", {}},  // no implicit HEAD
      {"OPTIONS", "/healthz", "", 405, {"GET"}, "", {}},
      {"GET", "/healthz/", "", 404, {}, "", {}},
      {"GET", "/HEALTHZ", "", 404, {}, "", {}},
      {"GET", "//healthz", "", 404, {}, "", {}},  // no cleaning
      {"get", "/healthz", "", 405, {}, "", {}},
      {"PROPFIND", "/healthz", "", 405, {}, "", {}},
      {"PROPFIND", "/nowhere", "", 405, {}, "", {}},
      {"GET", "", "", 200, {}, "root", {}},  // an empty path counts as "/"
      {"GET", "*", "", 404, {}, "", {}},
      {"GET", "/api/nps/pedido", "", 405, {"POST"}, "", {}},
      {"POST", "/api/nps/pedido", "", 200, {}, "pedido", {}},
      {"POST", "/api/nps/abc/def", "", 405, {"PATCH"}, "", {}},
      {"POST", "/nps/a/b/form", "", 405, {"GET"}, "", {}},
      {"GET", "/nps/a/b/form", "", 200, {}, "form", {{"produto", "a"}, {"id", "b"}}},
      // The fixed segment "pedido" leads nowhere, so the parameter is tried.
      {"PATCH",
       "/api/nps/pedido/abc",
       "",
       200,
       {},
       "patch",
       {{"produto", "pedido"}, {"id", "abc"}}},
      {"PATCH", "/api/nps//abc", "", 200, {}, "patch", {{"produto", ""}, {"id", "abc"}}},
      {"PATCH", "/api/nps/abc/", "", 404, {}, "", {}},
      {"PATCH", "/api/nps/abc", "", 404, {}, "", {}},
      {"GET", "/nps/x/y/form/", "", 404, {}, "", {}},
      // Groups take their prefix for every method and see "/", which none of their routes has.
      {"GET", "/api/nps", "", 404, {}, "", {}},
      {"GET", "/api/nps/", "", 404, {}, "", {}},
      {"DELETE", "/api/nps", "", 404, {}, "", {}},
      {"GET", "/nps", "", 404, {}, "", {}},
      {"GET", "/nps/", "", 404, {}, "", {}},
      {"GET", "/npsx", "", 404, {}, "", {}},
      {"GET", "/static", "", 404, {}, "", {}},
      {"GET", "/static/", "", 200, {}, "static", {{"*", ""}}},
      {"DELETE", "/static/css/a.css", "", 200, {}, "static", {{"*", "css/a.css"}}},
      {"GET", "/teste.html", "", 200, {}, "teste", {}},
      // Fixed first, then the parameter when the rest of the path fails.
      {"GET", "/files/latest/raw", "", 200, {}, "latest-raw", {}},
      {"GET", "/files/other/raw", "", 200, {}, "file-raw", {{"name", "other"}}},
      {"GET", "/files/latest/info", "", 200, {}, "file-info", {{"name", "latest"}}},
      // A method that fails on the fixed route falls back to the parameter route, and a method
      // that fails on both lists both.
      {"GET", "/m/fixed", "", 200, {}, "m-param", {{"x", "fixed"}}},
      {"PUT", "/m/fixed", "", 405, {"GET", "POST"}, "", {}},
      // The escaped form is matched when it is not the standard escaping of the decoded path,
      // and the values then stay escaped.
      {"PATCH",
       "/api/nps/a/b/c",
       "/api/nps/a%2Fb/c",
       200,
       {},
       "patch",
       {{"produto", "a%2Fb"}, {"id", "c"}}},
      {"PATCH",
       "/api/nps/a:b/c",
       "/api/nps/a%3ab/c",
       200,
       {},
       "patch",
       {{"produto", "a%3ab"}, {"id", "c"}}},
      {"PATCH",
       "/api/nps/a:b/c",
       "/api/nps/a%3Ab/c",
       200,
       {},
       "patch",
       {{"produto", "a%3Ab"}, {"id", "c"}}},
      {"GET", "/healthz", "/heal%74hz", 404, {}, "", {}},
      // The standard escaping matches in decoded form.
      {"PATCH",
       "/api/nps/a b/\xC3\xA9",
       "/api/nps/a%20b/%C3%A9",
       200,
       {},
       "patch",
       {{"produto", "a b"}, {"id", "\xC3\xA9"}}},
      {"PATCH",
       "/api/nps/a!/c",
       "/api/nps/a%21/c",
       200,
       {},
       "patch",
       {{"produto", "a!"}, {"id", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " raw=" + c.raw_path);
    // Mark writes only when a handler runs, so without this a 404 or 405 case would still show the
    // route of the case before.
    reached_ = {};
    Request req = MakeRequest(c.method, c.path, c.raw_path);
    ResponseRecorder w = Serve(handler_, req);
    EXPECT_EQ(w.status(), c.status);
    auto allow = w.committed_headers().Values("Allow");
    // Compared as a list, so the order of the methods counts as well as their presence.
    EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.end()), c.allow);
    EXPECT_EQ(reached_.name, c.reached);
    EXPECT_EQ(reached_.params, c.params);
    if (c.status == 405) {
      // The 405 reply has neither body nor type, unlike the 404 below, which carries a fixed text.
      EXPECT_EQ(w.body(), "");
      EXPECT_FALSE(w.committed_headers().Has("Content-Type"));
    }
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.committed_headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.committed_headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Records the order in which stages see a request.
Middleware Tag(std::string tag, std::vector<std::string>& log) {
  // The outer function runs when the chain is put together and receives the next stage; the inner
  // one runs per request. `next` is copied into the inner handler so that the stage keeps the rest
  // of its chain.
  return [tag, &log](Handler next) -> Handler {
    return [tag, &log, next](ResponseWriter& w, Request& req) -> Awaitable<void> {
      log.push_back(tag);
      co_await next(w, req);
    };
  };
}

TEST(Router, ChainsRunOutermostFirstAndGroupsKeepTheirOwn) {
  std::vector<std::string> log;
  Reached reached;
  Router root;
  // Use has to come before the first route of the same router; MisuseAbortsAtSetUp shows that a
  // later call aborts.
  root.Use(Tag("a", log));
  root.Use(Tag("b", log));
  root.Get("/x", Mark("x", reached));
  Router group;
  group.Use(Tag("g", log));
  group.Get("/{id}", Mark("g", reached));
  // The prefix may hold parameters itself. For "/t/acme/7" the outer tenant comes first in the
  // params, then the group's id.
  root.Mount("/t/{tenant}", std::move(group));
  Handler h = root.Build();

  struct Case {
    std::string path;
    std::vector<std::string> stages;
    int status;
    PathParams params;
  };
  // The group's stage "g" runs as soon as the prefix matches, even when no route inside fits, and
  // always after the root's "a" and "b".
  const std::vector<Case> cases = {
      {"/x", {"a", "b"}, 200, {}},
      {"/nowhere", {"a", "b"}, 404, {}},  // the chain runs for the router's own replies too
      {"/t/acme/7", {"a", "b", "g"}, 200, {{"tenant", "acme"}, {"id", "7"}}},
      {"/t/acme/7/8", {"a", "b", "g"}, 404, {}},  // the group answers its own not-found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log.clear();
    reached = {};
    Request req = MakeRequest("GET", c.path);
    EXPECT_EQ(Serve(h, req).status(), c.status);
    EXPECT_EQ(log, c.stages);
    EXPECT_EQ(reached.params, c.params);
  }
}

// Outer stages label requests by route: the router leaves the matched pattern, group prefixes
// included, on the request, and nothing when it answers itself.
TEST(Router, LeavesTheMatchedPatternForOuterStages) {
  std::string seen;
  Reached reached;
  Router root;
  root.Use([&seen](Handler next) -> Handler {
    return [&seen, next](ResponseWriter& w, Request& req) -> Awaitable<void> {
      co_await next(w, req);
      // Read after `next` has returned, because the pattern is only known once the router inside
      // has matched the request.
      seen = std::string(req.route_pattern);
    };
  });
  root.Get("/healthz", Mark("health", reached));
  root.HandleAll("/static/*", Mark("static", reached));
  Router inner;
  inner.Get("/{id}/form", Mark("form", reached));
  Router group;
  group.Patch("/{id}", Mark("patch", reached));
  // A group within a group: the reported pattern joins all three levels, "/t/{tenant}" + "/in" +
  // "/{id}/form".
  group.Mount("/in", std::move(inner));
  root.Mount("/t/{tenant}", std::move(group));
  Handler h = root.Build();

  struct Case {
    std::string method, path;
    int status;
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "/healthz"},
      {"GET", "/static/css/a.css", 200, "/static/*"},
      {"PATCH", "/t/acme/7", 200, "/t/{tenant}/{id}"},
      {"GET", "/t/acme/in/7/form", 200, "/t/{tenant}/in/{id}/form"},
      {"GET", "/nowhere", 404, ""},
      {"HEAD", "/healthz", 405, ""},
      {"PROPFIND", "/healthz", 405, ""},
      {"GET", "/t/acme/7", 405, ""},    // inside the group, no method matches
      {"GET", "/t/acme/in/", 404, ""},  // the inner group answers its own not-found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A value no case expects, so a stage that never ran is not mistaken for one that saw an empty
    // pattern.
    seen = "unset";
    Request req = MakeRequest(c.method, c.path);
    EXPECT_EQ(Serve(h, req).status(), c.status);
    EXPECT_EQ(seen, c.pattern);
  }
}

TEST(Router, EscapePathKeepsOnlyPathSafeBytes) {
  struct Case {
    std::string in, out;
  };
  // Bytes outside the kept set become '%' and two upper-case hex digits: '?' is 0x3F and gives
  // "%3F". Escaping goes byte by byte, so the two bytes of a UTF-8 "é" give two escapes, "%C3%A9".
  const std::vector<Case> cases = {
      {"/azAZ09-_.~$&+,/:;=@", "/azAZ09-_.~$&+,/:;=@"},
      {"/a b?c#d%e", "/a%20b%3Fc%23d%25e"},
      {"/!'()*", "/%21%27%28%29%2A"},
      {"/\xC3\xA9\x01\x7F", "/%C3%A9%01%7F"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.out);
    // The escaped form comes first, the decoded one second. Whatever EscapePath produces must
    // count as standard, or the router would match such paths in their escaped form.
    EXPECT_TRUE(IsStandardEscaping(c.out, c.in));
  }
  EXPECT_FALSE(IsStandardEscaping("/a%2", "/a "));    // truncated escape
  EXPECT_FALSE(IsStandardEscaping("/a%20b", "/a "));  // left-over bytes
  EXPECT_FALSE(IsStandardEscaping("/a", "/ab"));
}

// The same rules on targets as a real server parses them (escapes, query, absolute form).
TEST(Router, RoutesTargetsOverSockets) {
  Router root;
  // Replies with the parameters in the order they were matched, such as "produto=a b;id=c;", so
  // the body shows both the route's values and whether they were decoded. A route without
  // parameters gives an empty body.
  Handler echo = [](ResponseWriter& w, Request& req) -> Awaitable<void> {
    std::string out;
    for (const auto& [n, v] : req.params) out += n + "=" + v + ";";
    w.Header().Set("Content-Type", "text/plain");
    w.Write(out);
    co_return;
  };
  root.Get("/healthz", echo);
  Router api;
  api.Patch("/{produto}/{id}", echo);
  root.Mount("/api/nps", std::move(api));
  test_support::TestServer server(root.Build());

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The query and the host of an absolute target play no part in matching. An escaped slash does
  // not split a segment, and its value keeps the client's own hex case: "%2F" and "%2f" come back
  // as sent. "%20" is the standard escaping of a space, so that value arrives decoded.
  const std::vector<Case> cases = {
      {"GET", "/healthz?probe=1", 200, ""},
      {"GET", "http://example.test/healthz", 200, ""},
      {"PATCH", "/api/nps/a%2Fb/c", 200, "produto=a%2Fb;id=c;"},
      {"PATCH", "/api/nps/a%2fb/c", 200, "produto=a%2fb;id=c;"},
      {"PATCH", "/api/nps/a%20b/c", 200, "produto=a b;id=c;"},
      {"PATCH", "/api/nps//abc", 200, "produto=;id=abc;"},
      {"PATCH", "/api/nps/abc/", 404, "404 page not found\n"},
      {"HEAD", "/healthz", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = test_support::Fetch(server.port(), c.method, c.target);
    // Stops the test when no reply came, since the lines below dereference it.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

// Fills the handler argument in the misuse cases, where no request is ever served.
Handler Nothing() {
  return [](ResponseWriter&, Request&) -> Awaitable<void> { co_return; };
}

// Each misuse has to end the process while the routes are being set up, before any request. The
// DeathTest suffix makes GoogleTest run this suite ahead of the others.
TEST(RouterDeathTest, MisuseAbortsAtSetUp) {
  struct Case {
    std::string name;
    std::function<void(Router&)> setup;
    // Matched as a pattern against what the dying process wrote to stderr, so a fragment of the
    // message is enough.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"use after route",
       [](Router& r) {
         r.Get("/a", Nothing());
         r.Use([](Handler h) { return h; });
       },
       "middleware must be added before"},
      {"duplicate route",
       [](Router& r) {
         // The two patterns differ only in the parameter's name, which does not tell routes apart:
         // both match the same paths.
         r.Get("/a/{x}", Nothing());
         r.Get("/a/{y}", Nothing());
       },
       "already exists"},
      {"lower-case method", [](Router& r) { r.Handle("get", "/a", Nothing()); }, "unknown method"},
      {"pattern without slash", [](Router& r) { r.Get("a", Nothing()); }, "must begin"},
      {"star not last", [](Router& r) { r.Get("/a/*/b", Nothing()); }, "last segment"},
      {"mixed segment", [](Router& r) { r.Get("/a{x}", Nothing()); }, "mixes text"},
      {"empty parameter name", [](Router& r) { r.Get("/{}", Nothing()); }, "bad parameter"},
      {"mount over a route",
       [](Router& r) {
         r.Get("/p/*", Nothing());
         r.Mount("/p", Router());
       },
       "already exists"},
      {"prefix with trailing slash", [](Router& r) { r.Mount("/p/", Router()); }, "trailing"},
      {"route after build",
       [](Router& r) {
         // The handler is thrown away; the call matters only because it closes the router to
         // further routes.
         r.Build();
         r.Get("/a", Nothing());
       },
       "already built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process, so the abort does not end the test run, and each case
    // starts with a fresh Router.
    EXPECT_DEATH(
        {
          Router r;
          c.setup(r);
        },
        c.message);
  }
}

}  // namespace
}  // namespace platform::http
