// Reading a request body the way a handler does, for tests of the stages that wrap bodies: what
// it delivered, how it failed, and how a read after the failure fails (a limited body must keep
// failing, never start delivering again).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/io/reader.h"
#include "tests/support/run_to_end.h"

namespace test_support {

struct ReadOutcome {
  std::string delivered;
  std::optional<platform::Error> error;
  std::optional<platform::Error> next_error;  // a read after the failure
};

// Reads `body` to its end or first failure in reads of `buf_size` bytes, then once more.
inline platform::Awaitable<ReadOutcome> ReadThrough(platform::io::Reader& body, size_t buf_size) {
  ReadOutcome out;
  std::string buf(buf_size, '\0');
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) {
      out.error = n.error();
      auto again = co_await body.Read(buf);
      if (!again) out.next_error = again.error();
      co_return out;
    }
    if (*n == 0) co_return out;
    out.delivered.append(buf.data(), *n);
  }
}

}  // namespace test_support
