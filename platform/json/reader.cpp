/*
 * Feeds bytes to a Decoder built over the caller's slots, either chunk by chunk from an io::Reader
 * or from a text already in memory.
 */
#include "platform/json/reader.h"

#include <array>

namespace platform::json {

Awaitable<Status> ReadBodyInto(io::Reader& body, std::span<const Slot> slots) {
  Decoder decoder(slots);
  std::array<char, kReadChunkBytes> buf;
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return Fail(n.error().Wrap("json: read body"));
    // Zero bytes mean the end of the body, so Finish gives the outcome for a value not yet done.
    if (*n == 0) co_return decoder.Finish();
    decoder.Feed(std::string_view(buf.data(), *n));
    if (decoder.done()) co_return Status{};
    if (decoder.failed()) co_return Fail(decoder.error());
  }
}

Result<size_t> ReadTextInto(std::string_view text, std::span<const Slot> slots) {
  Decoder decoder(slots);
  decoder.Feed(text);
  if (auto st = decoder.Finish(); !st) return Fail(st.error());
  return decoder.consumed();
}

}  // namespace platform::json
