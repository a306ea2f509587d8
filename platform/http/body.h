// Request bodies as byte sources (io::Reader) that a handler reads when it wants, as the bytes
// arrive. A read of a request body fails when the connection failed, a limit was passed or the
// body's framing is broken.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"
#include "platform/io/reader.h"

namespace platform::http {

using Body = io::Reader;

// A body held in memory, delivered in reads of at most `chunk` bytes. For requests made in
// tests and for empty bodies.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk == 0 ? 1 : chunk) {}
  Awaitable<Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Reads the whole body into a text, failing when it has more than `max_bytes` bytes.
Awaitable<Result<std::string>> ReadAll(Body& body, size_t max_bytes);

}  // namespace platform::http
