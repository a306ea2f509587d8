// Error values. Every fallible operation returns Result<T> (or Status for no value): either the
// value, or an Error with a human-readable text and a kind for callers that must tell failures
// apart. Errors are wrapped with a prefix as they travel up ("parse DATABASE_URL: ...").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  // Kinds that callers branch on. Everything else is kOther; the text says what happened.
  enum class Kind {
    kOther,
    kCanceled,          // the operation's context was cancelled ("context canceled")
    kDeadlineExceeded,  // the operation's context passed its deadline ("context deadline exceeded")
    kTimeout,           // an operation in progress was cut off by its context's end
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  static Error Canceled() { return Error("context canceled", Kind::kCanceled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", Kind::kDeadlineExceeded);
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }

  // The same error with "prefix: " in front of its text; the kind is kept.
  [[nodiscard]] Error Wrap(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    return Error(std::move(text), kind_);
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;

// Success with no value, or an Error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, Error::Kind kind = Error::Kind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace platform
