/*
 * Wraps a request's body in a reader that counts down the bytes still allowed. Once the inner body
 * proves longer, the reader latches too_large_ and no longer touches the inner body.
 */
#include "platform/http/middleware/body_limit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform::http::middleware {
namespace {

class LimitedBody final : public Body {
 public:
  LimitedBody(std::shared_ptr<Body> inner, int64_t limit)
      : inner_(std::move(inner)), remaining_(static_cast<uint64_t>(limit)) {}

  Awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (too_large_) co_return TooLarge();
    // One byte more than is left tells a body that ends at the limit from one that goes on.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_ + 1));
    auto n = co_await inner_->Read(buf.first(want));
    if (!n) co_return n;
    // An end of body, read as 0 bytes, passes here too and leaves the count unchanged.
    if (*n <= remaining_) {
      remaining_ -= *n;
      co_return *n;
    }
    // With 10 bytes left and 11 read, 10 are delivered now and the next read fails; with 0 left,
    // this read fails.
    too_large_ = true;
    size_t allowed = static_cast<size_t>(remaining_);
    remaining_ = 0;
    if (allowed == 0) co_return TooLarge();
    co_return allowed;
  }

 private:
  static std::unexpected<Error> TooLarge() { return Fail("http: request body too large"); }

  std::shared_ptr<Body> inner_;
  // Unsigned, so that adding one cannot overflow even for the largest int64_t limit.
  uint64_t remaining_;
  bool too_large_ = false;
};

}  // namespace

std::shared_ptr<Body> LimitBody(std::shared_ptr<Body> inner, int64_t limit) {
  return std::make_shared<LimitedBody>(std::move(inner), limit);
}

Middleware BodyLimit(int64_t limit) {
  if (limit < 0) {
    std::fprintf(stderr, "BodyLimit: negative limit %lld\n", static_cast<long long>(limit));
    std::abort();
  }
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](ResponseWriter& w, Request& req) {
      req.body = LimitBody(std::move(req.body), limit);
      return next(w, req);
    };
  };
}

}  // namespace platform::http::middleware
