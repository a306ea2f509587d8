// SHA-256 digests and HMAC-SHA256 message authentication (RFC 2104), on OpenSSL, and the
// comparison that does not leak where two secrets differ.
//
// Thread safety: all functions are pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::crypto {

inline constexpr size_t kSha256Bytes = 32;

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// HMAC-SHA256 of `message` under `key` (any length, the empty key included): 32 bytes.
std::string HmacSha256(std::string_view key, std::string_view message);

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string LowerHex(std::string_view bytes);

// Whether `a` and `b` hold the same bytes, in a time that depends on their lengths only, never
// on where they first differ: for checking a value an attacker may retry with small changes
// (a signature, a token). The lengths themselves are not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform::crypto
