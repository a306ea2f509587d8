/*
 * Checks which proxy header decides a request's remote address, and which texts count as an
 * address at all. The first test starts from the connection's address and lets the wrapped handler
 * record what it sees, so a refused header shows up as that address unchanged. The second test
 * puts accepted spellings and near misses straight to IsPlainIPAddress.
 */
#include "platform/http/middleware/real_ip.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"
#include "tests/support/run_to_end.h"

namespace platform::http::middleware {
namespace {

using test_support::ResponseRecorder;

TEST(RealIP, TakesTheFirstProxyHeaderWhenItIsAnAddress) {
  const std::string kConn = "192.0.2.1";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
  };
  const std::vector<Case> cases = {
      {"none", {}, kConn},
      {"x-real-ip", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"forwarded list", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"space before comma", {{"X-Forwarded-For", "203.0.113.7 , 10.0.0.1"}}, kConn},
      {"true-client-ip wins",
       {{"X-Real-IP", "203.0.113.8"}, {"True-Client-IP", "203.0.113.9"}},
       "203.0.113.9"},
      // A chosen value that is not an address does not fall through to the next header.
      {"invalid chosen", {{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "203.0.113.7"}}, kConn},
      {"empty skipped", {{"True-Client-IP", ""}, {"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"first value only", {{"X-Real-IP", "bogus"}, {"X-Real-IP", "203.0.113.7"}}, kConn},
      {"ipv6", {{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {"port", {{"X-Real-IP", "203.0.113.7:80"}}, kConn},
      {"brackets", {{"X-Real-IP", "[2001:db8::1]"}}, kConn},
      {"lower-case names", {{"x-forwarded-for", "198.51.100.2"}}, "198.51.100.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.remote_ip = net::ParseIP(kConn);
    for (const auto& [n, v] : c.headers) req.headers.Add(n, v);
    std::string seen;
    Handler handler = RealIP()([&](ResponseWriter&, Request& r) -> Awaitable<void> {
      seen = r.remote_ip ? net::FormatIP(*r.remote_ip) : "unknown";
      co_return;
    });
    ResponseRecorder w;
    test_support::RunToEnd(handler(w, req));
    EXPECT_EQ(seen, c.remote);
  }
}

TEST(RealIP, RecognisesPlainAddressesOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The string with the embedded NUL is built with an explicit length of 8, seven characters plus
  // the NUL; a check that stopped at the NUL would wrongly accept it. The run of 100 digits is
  // longer than any address text.
  const std::vector<Case> cases = {
      {"203.0.113.7", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::ffff:1.2.3.4", true},
      {"2001:db8::1", true},
      {"", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"::1:80:", false},
      {std::string("1.2.3.4\0", 8), false},
      {std::string(100, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPlainIPAddress(c.text), c.valid);
  }
}

}  // namespace
}  // namespace platform::http::middleware
