// Byte scanning for the JSON decoder: JSON white space, runs of plain string content read eight
// bytes at a time, and the short-text comparisons that match member keys to field names.
//
// Internal to platform/json. Thread safety: all functions are pure.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::json::detail {

inline constexpr bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}

// Bytes that end a run of plain string content: the closing quote, an escape, a control byte.
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int b = 0; b < 0x20; ++b) stop[b] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of `w` that is below n (n <= 128); exact for the lowest such byte,
// which is all that is used.
inline constexpr uint64_t BytesBelow(uint64_t w, uint8_t n) {
  return (w - kOnes * n) & ~w & kHighBits;
}
inline constexpr uint64_t BytesEqual(uint64_t w, uint8_t b) {
  return BytesBelow(w ^ (kOnes * b), 1);
}

// The first byte in [p, end) that ends plain string content, or end; ORs the plain bytes into
// `seen` (so the caller can tell whether any was non-ASCII).
inline const char* PlainRun(const char* p, const char* end, uint64_t& seen) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t stop = BytesBelow(w, 0x20) | BytesEqual(w, '"') | BytesEqual(w, '\\');
    if (stop != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(stop)) / 8;  // bytes before the stop byte
      seen |= k == 0 ? 0 : w & (~uint64_t{0} >> (64 - 8 * k));
      return p + k;
    }
    seen |= w;
    p += 8;
  }
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)])
    seen |= static_cast<unsigned char>(*p++);
  return p;
}

// Equality of short texts without a library call; keys and names are a few bytes long.
[[gnu::always_inline]] inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ASCII-only case-insensitive equality, for keys and names that are both ASCII: there, simple
// case folding maps only A-Z.
[[gnu::always_inline]] inline bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

}  // namespace platform::json::detail
