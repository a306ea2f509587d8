/*
 * Runs requests through the RequestID middleware without a server and checks which identifier the
 * handler sees. IdSeenBy wraps a handler that reads RequestIDFrom while it runs, and the tests
 * compare that value with what the client sent or with the shape of a generated one. The
 * identifier has to be captured inside the handler, because the request no longer yields it once
 * the call is over.
 */
#include "platform/http/middleware/request_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;

// Serves `req` through RequestID around a handler that notes the identifier it saw.
std::string IdSeenBy(Request& req, ResponseRecorder& w) {
  std::string seen;
  Handler handler = RequestID()([&](ResponseWriter& out, Request& r) -> Awaitable<void> {
    seen = RequestIDFrom(r);
    out.WriteHeader(200);
    co_return;
  });
  // The inner coroutine writes to `seen` by reference, so it must have finished before this
  // function returns.
  test_support::RunToEnd(handler(w, req));
  return seen;
}

TEST(RequestID, KeepsTheClientsIdentifier) {
  struct Case {
    std::vector<std::string> sent;
    std::string kept;  // empty: a generated one
  };
  const std::vector<Case> cases = {
      {{"abc"}, "abc"},
      {{"first", "second"}, "first"},
      {{}, ""},
      {{""}, ""},  // an empty value counts as absent
      {{std::string(128, 'a')}, std::string(128, 'a')},
      {{"with space ~!"}, "with space ~!"},
      // Too long, or bytes that are not printable ASCII: replaced, never copied into logs.
      {{std::string(129, 'a')}, ""},
      {{"id\xC3\xA9"}, ""},
      {{"id\x7F"}, ""},
      {{std::string("a\tb")}, ""},
      {{std::string(1 << 20, 'x')}, ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because one case sends 1 << 20 bytes, which would flood the failure
    // output.
    SCOPED_TRACE(c.sent.empty() ? "none" : c.sent.front().substr(0, 40));
    Request req;
    for (const auto& v : c.sent) req.headers.Add("x-request-id", v);
    ResponseRecorder w;
    std::string seen = IdSeenBy(req, w);
    if (c.kept.empty()) {
      EXPECT_NE(seen, "");
      if (!c.sent.empty()) {
        EXPECT_NE(seen, c.sent.front());
      }
    } else {
      EXPECT_EQ(seen, c.kept);
    }
    EXPECT_FALSE(w.committed_headers().Has("X-Request-Id"));
    EXPECT_EQ(RequestIDFrom(req), "");  // the request's own context is back
  }
}

TEST(RequestID, GeneratesHostPrefixAndCounter) {
  char host[256] = {};
  // One byte less than the buffer, so a truncated host name still ends in a zero.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::regex shape(std::string("^") + host + "/[A-Za-z0-9]{10}-([0-9]{6,})$");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Request req;
    ResponseRecorder w;
    ids.push_back(IdSeenBy(req, w));
  }
  std::vector<long> counters;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, shape));
    counters.push_back(std::stol(m[1]));
    // Splits at the last '-', since the host name may contain dashes too.
    EXPECT_EQ(id.substr(0, id.rfind('-')), ids.front().substr(0, ids.front().rfind('-')));
  }
  // Counters are compared with each other, not with fixed numbers: other tests in the process may
  // already have drawn some.
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(counters[2], counters[1] + 1);
}

}  // namespace
}  // namespace platform::http::middleware
