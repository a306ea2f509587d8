// A source of bytes that a coroutine reads in pieces, as they become available: the one interface
// between what produces a stream (an HTTP request body, a limit put over one, a text in memory)
// and what consumes it (the JSON reader), so that neither side depends on the other's module.
#pragma once

#include <cstddef>
#include <span>

#include "platform/asio/asio.h"
#include "platform/base/error.h"

namespace platform::io {

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to buf.size() bytes into buf (buf is not empty). Returns the number of bytes read,
  // at least 1, or 0 at the end of the stream, or an error. After an error or the end, every
  // later read returns the same outcome.
  virtual Awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
};

}  // namespace platform::io
