/*
 * Exercises the CORS middleware twice: alone against a response recorder, then as one of seven
 * stages of a router answering HTTP requests over sockets. ServiceChain builds the chain and its
 * test routes, Fetch sends a request, and CheckReply compares the reply with an Expect. The JSON
 * route echoes what earlier stages stored in the request, and JsonField pulls those values out
 * again. For the deadline test a SlowState travels into the slow route, so that the test also
 * learns how the handler's context ended.
 */
#include "internal/nps/middleware.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>
#include <stdexcept>

#include "platform/http/middleware/body_limit.h"
#include "platform/http/middleware/compress.h"
#include "platform/http/middleware/real_ip.h"
#include "platform/http/middleware/recoverer.h"
#include "platform/http/middleware/request_id.h"
#include "platform/http/middleware/timeout.h"
#include "platform/http/router/router.h"
#include "platform/sync/wait_done.h"
#include "tests/support/http_client.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"
#include "tests/support/test_server.h"

namespace nps {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::Error;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using test_support::ResponseRecorder;
using test_support::RunToEnd;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Each of these must appear exactly once with exactly this value, both in the recorder test and in
// CheckReply. A change to the middleware's headers has to be repeated here.
const HeaderList kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET,POST,PATCH,OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, HX-Request"},
    {"Access-Control-Max-Age", "600"},
};

TEST(CORSMiddleware, SetsHeadersAndAnswersPreflights) {
  struct Case {
    std::string method;
    // False when the middleware must answer by itself, without calling the wrapped handler.
    bool next_runs;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", true, 200},
      {"PATCH", true, 200},
      {"OPTIONS", false, 204},
      {"options", true, 200},  // not a pre-flight: the method is compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    bool ran = false;
    // A coroutine lambda reads its captures through the closure object, not from its own frame, so
    // the handler stays in a named variable until the run and the checks on ran are over.
    Handler h = CORSMiddleware()([&](ResponseWriter& w, Request&) -> Awaitable<void> {
      ran = true;
      w.WriteHeader(200);
      co_return;
    });
    Request req;
    req.method = c.method;
    ResponseRecorder w;
    // Two values are planted under a name the middleware sets. If it appended instead of
    // replacing, the reply would carry three origins and the comparison below would fail.
    w.Header().Add("Access-Control-Allow-Origin", "https://earlier.example");
    w.Header().Add("Access-Control-Allow-Origin", "https://twice.example");
    RunToEnd(h(w, req));
    EXPECT_EQ(ran, c.next_runs);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), "");
    for (const auto& [name, value] : kCorsHeaders) {
      // The whole list of values is compared, since looking at the first one alone would miss a
      // duplicate.
      auto values = w.committed_headers().Values(name);
      EXPECT_EQ(values, std::vector<std::string_view>{value}) << name;
    }
  }
}

// ---- The whole chain over real sockets ----

namespace mw = platform::http::middleware;

// Reports what RealIP and RequestID left in the request. Nothing is escaped and JsonField stops at
// the next quote, so the values must not contain one.
Awaitable<void> JsonReply(ResponseWriter& w, Request& req) {
  std::string body = "{\"remote\":\"" +
                     (req.remote_ip ? platform::net::FormatIP(*req.remote_ip) : "unknown") +
                     "\",\"id\":\"" + std::string(mw::RequestIDFrom(req)) + "\",\"pad\":\"" +
                     std::string(2000, 'p') + "\"}";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
  co_return;
}

// SIZE_MAX means that reading sets no limit of its own, so an oversized body can only be cut off
// by the BodyLimit stage, which shows up here as a read error. On success no status is written,
// and the cases expect 200.
Awaitable<void> ReadBody(ResponseWriter& w, Request& req) {
  auto body = co_await platform::http::ReadAll(*req.body, SIZE_MAX);
  if (!body) {
    w.WriteHeader(400);
    w.Write(body.error().message() == "http: request body too large" ? "too large" : "unreadable");
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write("read " + std::to_string(body->size()));
}

// A promise can be fulfilled only once, so one SlowState serves a single request to the slow
// route.
struct SlowState {
  std::promise<Error::Kind> ended;  // how the handler's context ended
};

// The service's seven stages in order, around a router with a few test routes.
Handler ServiceChain(std::chrono::milliseconds deadline, SlowState* slow = nullptr) {
  platform::http::Router r;
  r.Use(mw::RequestID());
  r.Use(mw::RealIP());
  r.Use(mw::Recoverer());
  r.Use(mw::Timeout(deadline));
  r.Use(mw::Compress(5));
  // The socket cases need this stage to act even where no route matches: OPTIONS on /nowhere must
  // give 204, and a 404 must still carry the CORS headers.
  r.Use(CORSMiddleware());
  // The body cases are built around this number: 65536 bytes are read in full, 65537 give a 400.
  r.Use(mw::BodyLimit(65536));
  // Sets neither a content type nor a body, which the case without compression depends on.
  r.Get("/healthz", [](ResponseWriter& w, Request&) -> Awaitable<void> {
    w.WriteHeader(200);
    co_return;
  });
  r.Get("/json", JsonReply);
  r.Post("/body", ReadBody);
  r.Get("/panic", [](ResponseWriter&, Request&) -> Awaitable<void> {
    throw std::runtime_error("handler exploded");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call itself instead of the coroutine body.
    co_return;
  });
  r.Get("/slow", [slow](ResponseWriter&, Request& req) -> Awaitable<void> {
    // Waits for the request's context to end and writes no reply, so the 504 the client sees does
    // not come from this handler.
    Error err = co_await platform::sync::WaitDone(req.ctx);
    if (slow != nullptr) slow->ended.set_value(err.kind());
  });
  return r.Build();
}

std::string JsonField(const std::string& body, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "<missing>";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// Cases fill this by position and lean on the defaults, so a new field belongs at the end.
struct Expect {
  int status;
  std::string encoding;  // Content-Encoding, empty for none
  bool cors = true;
  std::vector<std::string> allow = {};
  std::string body = "";  // the decoded body, when `check_body`
  bool check_body = true;
};

void CheckReply(const test_support::HttpResponse& r, const Expect& e) {
  EXPECT_EQ(r.status, e.status);
  EXPECT_EQ(r.Header("Content-Encoding").value_or(""), e.encoding);
  // Vary must name Accept-Encoding when the body was compressed and must be absent otherwise, even
  // if the client offered gzip.
  if (e.encoding == "gzip" || e.encoding == "deflate") {
    auto vary = r.HeaderValues("Vary");
    EXPECT_NE(std::find(vary.begin(), vary.end(), "Accept-Encoding"), vary.end());
  } else {
    EXPECT_FALSE(r.Header("Vary"));
  }
  for (const auto& [name, value] : kCorsHeaders) {
    if (e.cors) {
      EXPECT_EQ(r.HeaderValues(name), std::vector<std::string>{value}) << name;
    } else {
      EXPECT_FALSE(r.Header(name)) << name;
    }
  }
  EXPECT_EQ(r.HeaderValues("Allow"), e.allow);
  // The request ID is visible to handlers but is not sent back as a header, even when the client
  // supplied one.
  EXPECT_FALSE(r.Header("X-Request-Id"));
  if (e.check_body) {
    std::optional<std::string> body = r.body;
    if (e.encoding == "gzip") body = test_support::Gunzip(r.body);
    if (e.encoding == "deflate") body = test_support::Inflate(r.body);
    // A body that fails to decode leaves the optional empty, and this stops before it is
    // dereferenced. The fatal assertion leaves only CheckReply, not the calling test.
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, e.body);
  }
}

TEST(ServiceChain, RepliesOverSockets) {
  test_support::TestServer server(ServiceChain(15s));
  const HeaderList gzip = {{"Accept-Encoding", "gzip, deflate"}};
  const std::string not_found = "404 page not found\n";
  struct Case {
    std::string name;
    std::string method, target;
    HeaderList headers;
    std::string body;
    Expect expect;
  };
  // All cases share one server and run in this order. The request right after the failure shows
  // that an exception in a handler does not take the server down.
  const std::vector<Case> cases = {
      {"pre-flight, existing path", "OPTIONS", "/json", gzip, "", {204, ""}},
      {"pre-flight, missing path", "OPTIONS", "/nowhere", {}, "", {204, ""}},
      {"lower-case options", "options", "/json", gzip, "", {405, ""}},
      {"404 compressed", "GET", "/nowhere", gzip, "", {404, "gzip", true, {}, not_found}},
      {"404 plain", "GET", "/nowhere", {}, "", {404, "", true, {}, not_found}},
      {"405 never compressed", "POST", "/json", gzip, "", {405, "", true, {"GET"}}},
      {"no content type, no compression", "GET", "/healthz", gzip, "", {200, ""}},
      {"json deflate",
       "GET",
       "/json",
       {{"Accept-Encoding", "deflate"}},
       "",
       {200, "deflate", true, {}, "", false}},
      {"json plain", "GET", "/json", {}, "", {200, "", true, {}, "", false}},
      {"failure", "GET", "/panic", gzip, "", {500, ""}},
      {"after the failure the server still serves", "GET", "/healthz", {}, "", {200, ""}},
      {"body of exactly the limit",
       "POST",
       "/body",
       {},
       std::string(65536, 'b'),
       {200, "", true, {}, "read 65536"}},
      {"body one byte over",
       "POST",
       "/body",
       {},
       std::string(65537, 'b'),
       {400, "", true, {}, "too large"}},
      // A declared length past the limit is not refused when nobody reads the body.
      {"unread large body", "GET", "/healthz", {}, std::string(100000, 'b'), {200, ""}},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test_support::Fetch(server.port(), c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(reply);
    CheckReply(*reply, c.expect);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The line feeds at both ends require the message to stand on a line of its own.
  EXPECT_NE(err.find("\n panic: handler exploded\n"), std::string::npos) << err;
}

TEST(ServiceChain, JsonRepliesCompressAndSeeProxyAddressAndRequestID) {
  test_support::TestServer server(ServiceChain(15s));
  struct Case {
    std::string name;
    HeaderList headers;
    std::string encoding;
    std::string remote;  // empty: the connection's peer, 127.0.0.1
    std::string id;      // empty: a generated one
  };
  // Only the first forwarded address counts. One followed by a space, or an invalid
  // True-Client-IP, leaves the peer address in place, and the valid X-Real-IP beside the latter is
  // not tried.
  const std::vector<Case> cases = {
      {"gzip", {{"Accept-Encoding", "gzip, deflate"}}, "gzip", "", ""},
      {"x-real-ip", {{"X-Real-IP", "203.0.113.7"}}, "", "203.0.113.7", ""},
      {"forwarded list", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "", "203.0.113.7", ""},
      {"space before comma", {{"X-Forwarded-For", "203.0.113.7 , 10.0.0.1"}}, "", "", ""},
      {"invalid true-client-ip",
       {{"True-Client-IP", "nonsense"}, {"X-Real-IP", "203.0.113.7"}},
       "",
       "",
       ""},
      {"request id kept", {{"X-Request-Id", "abc"}}, "", "", "abc"},
  };
  // Accepts for example host/AbC123-000001. Five digits after the dash would be too few.
  const std::regex generated_id("^[^/]+/[A-Za-z0-9]+-[0-9]{6,}$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test_support::Fetch(server.port(), "GET", "/json", c.headers);
    ASSERT_TRUE(reply);
    // The body holds a generated id and so cannot be compared as a whole; its fields are checked
    // below.
    CheckReply(*reply, {200, c.encoding, true, {}, "", false});
    std::optional<std::string> body = reply->body;
    if (c.encoding == "gzip") body = test_support::Gunzip(reply->body);
    ASSERT_TRUE(body);
    std::string remote = JsonField(*body, "remote");
    std::string id = JsonField(*body, "id");
    EXPECT_EQ(remote, c.remote.empty() ? "127.0.0.1" : c.remote);
    if (c.id.empty()) {
      EXPECT_TRUE(std::regex_match(id, generated_id)) << id;
    } else {
      EXPECT_EQ(id, c.id);
    }
  }
}

TEST(ServiceChain, HandlerOutlivingItsDeadlineGets504) {
  // Declared before the server so that it is destroyed after it, because the slow handler writes
  // through a pointer to it.
  SlowState slow;
  auto ended = slow.ended.get_future();
  test_support::TestServer server(ServiceChain(100ms, &slow));
  auto reply = test_support::Fetch(server.port(), "GET", "/slow", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply);
  CheckReply(*reply, {504, ""});
  // The reply can reach the client before the handler has resumed, so the test waits for it, with
  // a bound so that a stuck handler fails the test instead of hanging it.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Error::Kind::kDeadlineExceeded);
}

}  // namespace
}  // namespace nps
