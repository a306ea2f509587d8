/*
 * Checks that a size-limited request body hands out its bytes up to the limit and then fails. The
 * table test runs the middleware around a handler that only notes which body it was given, then
 * drains that body once the handler has returned. The second test limits a body that fails by
 * itself and expects its error to come through with kind and message intact.
 */
#include "platform/http/middleware/body_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/body_reading.h"
#include "tests/support/response_recorder.h"

namespace platform::http::middleware {
namespace {

using test_support::ReadOutcome;
using test_support::ReadThrough;
using test_support::ResponseRecorder;
using test_support::RunToEnd;

TEST(BodyLimit, TheRequestsBodyDeliversUpToTheLimitThenFails) {
  struct Case {
    const char* name;
    size_t body_size;
    int64_t limit;
    size_t inner_chunk;  // bytes the inner body hands out per read
    size_t buf_size;     // bytes the reader asks for
    bool fails;
  };
  // An inner chunk of SIZE_MAX leaves the size of a read to the reader's buffer. With 300-byte
  // chunks and a limit of 1000, three reads reach 900 and the fourth would run over the limit
  // midway; with 7000-byte chunks and 65536, nine reads reach 63000 and the tenth would cross.
  const Case cases[] = {
      {"exactly the limit", 1000, 1000, SIZE_MAX, 512, false},
      {"exactly the limit, in small reads", 1000, 1000, 7, 512, false},
      {"one byte over", 1001, 1000, SIZE_MAX, 512, true},
      {"far over, in reads that cross the limit", 5000, 1000, 300, 512, true},
      {"zero limit, empty body", 0, 0, SIZE_MAX, 512, false},
      {"zero limit, one byte", 1, 0, SIZE_MAX, 512, true},
      // The service's own limit, read the way its handlers read.
      {"64 KiB exactly, in one read", 65536, 65536, SIZE_MAX, 100000, false},
      {"64 KiB exactly, small reads", 65536, 65536, 1000, 4096, false},
      {"64 KiB and one byte, in one read", 65537, 65536, SIZE_MAX, 100000, true},
      {"64 KiB and one byte, small reads", 65537, 65536, 1000, 4096, true},
      {"far over 64 KiB, crossing reads", 200000, 65536, 7000, 8192, true},
      {"under the limit", 10, 65536, SIZE_MAX, 4096, false},
      {"empty body", 0, 65536, SIZE_MAX, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.body_size, 'x');
    // The cycling alphabet makes a shifted or repeated stretch show up in the comparison below,
    // which a run of one letter would hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Request req;
    req.body = std::make_shared<StringBody>(data, c.inner_chunk);
    std::shared_ptr<Body> seen;
    Handler h = BodyLimit(c.limit)([&](ResponseWriter&, Request& r) -> Awaitable<void> {
      seen = r.body;
      co_return;
    });
    ResponseRecorder w;
    RunToEnd(h(w, req));
    // Pointers are compared, so what is drained below is the very object the handler was given.
    ASSERT_EQ(seen, req.body);  // the request itself was changed
    ReadOutcome out = RunToEnd(ReadThrough(*req.body, c.buf_size));
    // substr stops at the end of the data, so one expression covers both outcomes: 10 bytes under
    // a limit of 65536 must arrive whole, while 1001 bytes under 1000 must arrive as the first
    // 1000 before the error.
    EXPECT_EQ(out.delivered, data.substr(0, static_cast<size_t>(c.limit)));
    ASSERT_EQ(out.error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(out.error->message(), "http: request body too large");
      ASSERT_TRUE(out.next_error);
      EXPECT_EQ(out.next_error->message(), "http: request body too large");
    }
  }
}

TEST(BodyLimit, FailuresOfTheInnerBodyPassUnchanged) {
  // Fails on its very first read, so the limit of 10 is never reached and an error seen by the
  // reader can only be this one.
  class BrokenBody final : public Body {
    Awaitable<Result<size_t>> Read(std::span<char>) override {
      co_return Fail("connection reset", Error::Kind::kDeadlineExceeded);
    }
  };
  auto limited = LimitBody(std::make_shared<BrokenBody>(), 10);
  ReadOutcome out = RunToEnd(ReadThrough(*limited, 16));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(Error::Kind::kDeadlineExceeded));
  EXPECT_EQ(out.error->message(), "connection reset");
}

}  // namespace
}  // namespace platform::http::middleware
