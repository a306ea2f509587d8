// Reading one record from a JSON stream: any io::Reader, such as an HTTP request body. The rules
// are the Decoder's (decoder.h); every failure is one outcome for the caller, an Error whose text
// says why for logs and tests.
//
//   nps::PatchInput in;
//   if (auto st = co_await platform::json::ReadBody(*request.body, in); !st) { ... 400 ... }
//
// `out` should be freshly made: members absent from the body keep their values. After a
// failure its content is unspecified.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/io/reader.h"
#include "platform/json/decoder.h"
#include "platform/json/fields.h"

namespace platform::json {

// Bytes asked of the body per Read.
inline constexpr size_t kReadChunkBytes = 4096;

// Reads the body in chunks until its first value ends and issues no Read after that, so bytes
// after the value are neither read nor examined. Size limits are the body's: a Read failing
// (past a body limit, say) fails the whole read with that error, wrapped.
Awaitable<Status> ReadBodyInto(io::Reader& body, std::span<const Slot> slots);

// The same rules over a text held in memory. Returns the number of bytes that the value took,
// leading white space included.
Result<size_t> ReadTextInto(std::string_view text, std::span<const Slot> slots);

template <Record T>
Awaitable<Status> ReadBody(io::Reader& body, T& out) {
  auto slots = SlotsOf(out);
  co_return co_await ReadBodyInto(body, slots);
}

template <Record T>
Result<size_t> ReadTextPrefix(std::string_view text, T& out) {
  auto slots = SlotsOf(out);
  return ReadTextInto(text, slots);
}

template <Record T>
Status ReadText(std::string_view text, T& out) {
  auto read = ReadTextPrefix(text, out);
  if (!read) return Fail(read.error());
  return {};
}

}  // namespace platform::json
