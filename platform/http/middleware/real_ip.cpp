#include "platform/http/middleware/real_ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform::http::middleware {
namespace {

// The longest IPv6 text form: eight groups or six groups and an IPv4 tail.
constexpr size_t kMaxAddressText = 45;

std::string_view ProxiedAddress(const Headers& headers) {
  if (auto v = headers.Get("True-Client-IP"); !v.empty()) return v;
  if (auto v = headers.Get("X-Real-IP"); !v.empty()) return v;
  if (auto v = headers.Get("X-Forwarded-For"); !v.empty()) return v.substr(0, v.find(','));
  return {};
}

}  // namespace

bool IsPlainIPAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return false;
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::strlen(buf) != text.size()) return false;  // an embedded NUL
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

Middleware RealIP() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string_view address = ProxiedAddress(req.headers);
      if (IsPlainIPAddress(address)) req.remote_addr.assign(address);
      return next(w, req);
    };
  };
}

}  // namespace platform::http::middleware
