/*
 * Picks one proxy header's text and, when it parses as an IP address, stores it in the request
 * before the later stages run.
 */
#include "platform/http/middleware/real_ip.h"

#include "platform/net/ip.h"

namespace platform::http::middleware {
namespace {

std::string_view ProxiedAddress(const Headers& headers) {
  if (auto v = headers.Get("True-Client-IP"); !v.empty()) return v;
  if (auto v = headers.Get("X-Real-IP"); !v.empty()) return v;
  // Without a comma, find gives npos and substr keeps the whole value; "a, b" gives "a".
  if (auto v = headers.Get("X-Forwarded-For"); !v.empty()) return v.substr(0, v.find(','));
  return {};
}

}  // namespace

bool IsPlainIPAddress(std::string_view text) { return net::ParseIP(text).has_value(); }

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) {
      if (auto address = net::ParseIP(ProxiedAddress(req.headers))) req.remote_ip = *address;
      return next(w, req);
    };
  };
}

}  // namespace platform::http::middleware
