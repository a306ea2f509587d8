// Request bodies as streams that a handler reads when it wants, as the bytes arrive.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/asio/asio.h"
#include "platform/base/error.h"

namespace platform::http {

class Body {
 public:
  virtual ~Body() = default;

  // Reads up to buf.size() bytes into buf (buf is not empty). Returns the number of bytes
  // read, at least 1, or 0 at the end of the body, or an error (the connection failed, a limit
  // was passed, the body's framing is broken). After an error or the end, every later read
  // returns the same outcome.
  virtual Awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
};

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
