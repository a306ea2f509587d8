// The character classes and comparisons of the HTML context's transitions: ASCII only, as the
// HTML tokenizer reads tags, attribute names and end tags.
//
// Internal to platform/tmpl. Thread safety: all functions are pure.
#pragma once

#include <string_view>

#include "platform/text/ascii.h"

namespace platform::tmpl::detail {

inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool IsNameChar(char c) {
  return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '"' && c != '\'';
}
inline bool IsJsWordChar(char c) {
  return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

inline bool StartsWithLower(std::string_view s, size_t i, std::string_view lower) {
  if (s.size() - i < lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    if (text::AsciiToLower(s[i + k]) != lower[k]) return false;
  }
  return true;
}

}  // namespace platform::tmpl::detail
