/*
 * Serves a string in pieces and gathers a byte source into one; a zero-length read marks the end.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

Awaitable<Result<size_t>> StringBody::Read(std::span<char> buf) {
  // Ten bytes with chunk 4 and a large `buf` give 4, 4, 2, then 0.
  size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

Awaitable<Result<std::string>> ReadAll(Body& body, size_t max_bytes) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    // Checked before appending, so `out` never outgrows `max_bytes`; exactly that many pass.
    if (out.size() + *n > max_bytes) co_return Fail("body too large");
    out.append(buf, *n);
  }
}

}  // namespace platform::http
