/*
 * Gives each request an identifier, either the client's own or one built from a per-process prefix
 * and a shared counter. The stage layers it onto the request's context before later stages run and
 * restores the outer context whether they return or throw. Lookups read whichever context the
 * request holds at that moment.
 */
#include "platform/http/middleware/request_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

namespace platform::http::middleware {
namespace {

std::string RandomCharacters(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(n, '\0');
  if (getrandom(bytes.data(), n, 0) != static_cast<ssize_t>(n)) {
    std::random_device device;
    for (char& b : bytes) b = static_cast<char>(device());
  }
  // The unsigned cast keeps the index non-negative where char is signed: byte 255 gives 255 % 62 =
  // 7, 'H'.
  for (char& b : bytes) b = kAlphabet[static_cast<unsigned char>(b) % (sizeof(kAlphabet) - 1)];
  return bytes;
}

const std::string& Prefix() {
  static const std::string prefix = [] {
    char host[256] = {};
    // The last byte is held back, so a truncated name still ends in a zero.
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
      std::snprintf(host, sizeof(host), "localhost");
    }
    return std::string(host) + "/" + RandomCharacters(10);
  }();
  return prefix;
}

std::atomic<uint64_t> next_id{1};

constexpr int kMinCounterDigits = 6;

std::string NewRequestID() {
  uint64_t n = next_id.fetch_add(1, std::memory_order_relaxed);
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = end;
  // Digits are written backwards from the end, then padded: 42 becomes "000042", while 1234567
  // keeps its seven digits.
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (end - p < kMinCounterDigits) *--p = '0';
  const std::string& prefix = Prefix();
  std::string id;
  id.reserve(prefix.size() + 1 + static_cast<size_t>(end - p));
  id.append(prefix).append(1, '-').append(p, end);
  return id;
}

bool Acceptable(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  for (char c : id) {
    // Bytes above 127 fail whether char is signed (negative) or unsigned (above '~').
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

Middleware RequestID() {
  Prefix();  // fixed here, before any request is served
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& req) -> Awaitable<void> {
      std::string_view sent = req.headers.Get("X-Request-Id");
      std::string id = Acceptable(sent) ? std::string(sent) : NewRequestID();
      context::Context::Ptr outer = req.ctx;
      req.ctx = context::Context::WithValue(outer, kRequestIDKey, std::move(id));
      try {
        co_await next(w, req);
      } catch (...) {
        req.ctx = std::move(outer);
        throw;
      }
      req.ctx = std::move(outer);
    };
  };
}

// The view refers to the string held through the context, so copy it if it must outlive that
// context.
std::string_view RequestIDFrom(const Request& req) {
  const std::string* id = req.ctx->Value(kRequestIDKey);
  return id == nullptr ? std::string_view() : std::string_view(*id);
}

}  // namespace platform::http::middleware
