// UTF-8 and Unicode helpers: decoding, white space, simple case mapping and case folding.
// The tables are utf8proc's (Unicode 15).
//
// Invalid UTF-8 is never rejected here: a byte that does not start a valid sequence decodes as
// U+FFFD with a width of one byte, and the mapping functions copy such bytes unchanged.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point starting at s[i] and advances i past it. Invalid or truncated
// sequences, overlong forms and surrogates decode as kReplacementChar and advance by one byte.
// REQUIRES: i < s.size().
char32_t DecodeRune(std::string_view s, size_t& i);

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void AppendRune(std::string& out, char32_t c);

bool IsValidUtf8(std::string_view s);

// Replaces each byte of `s` that does not start a valid UTF-8 sequence (the bytes that DecodeRune
// reads as U+FFFD with a width of one) by U+FFFD, so that `s` becomes valid UTF-8; valid text,
// a genuine U+FFFD included, stays as it is. ASCII runs are skipped eight bytes at a time.
void RepairUtf8(std::string& s);

// The longest start of RepairUtf8(s) that holds at most `max_bytes` bytes and ends where a
// character ends: a bounded, valid UTF-8 copy of text from outside (a header value to store or
// log). Reads no more of `s` than the result needs.
std::string RepairedUtf8Prefix(std::string_view s, size_t max_bytes);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t c);

// `s` without its leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);

// Every code point replaced by its simple (one-to-one) lower-case mapping.
std::string ToLowerSimple(std::string_view s);

// The simple case folding of `c`: the code point that stands for its case-insensitive class
// (U+212A KELVIN SIGN -> k, U+017F LONG S -> s, A -> a); `c` itself when it has none.
char32_t SimpleFold(char32_t c);

// Whether a and b are equal under simple case folding, code point by code point.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::text
