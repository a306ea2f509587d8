// ASCII helpers for the parsers and writers of protocol text (HTTP fields, URLs, escapes): one
// home for each little routine, so that every parser reads a hex digit, trims a field value or
// splits a list the same way. They look at single bytes and never change a byte >= 0x80, so they
// are safe on UTF-8 text.
//
// Thread safety: all functions are pure.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace platform::text {

// The digits for writing hexadecimal: kLowerHexDigits[n] is the digit of the nibble n (0 to 15).
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of the hexadecimal digit `c` (0-9, a-f or A-F), or -1 when `c` is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `c` is HTTP's optional white space (OWS): a space or a horizontal tab.
constexpr bool IsOws(char c) { return c == ' ' || c == '\t'; }

// `s` without its leading and trailing optional white space.
constexpr std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next element off the front of `list`, an HTTP comma-separated list such as
// "a, b,,c": sets `element` to it without its optional white space and returns true. Empty
// elements are skipped, as HTTP allows them. Returns false, with `list` empty, once no element
// is left.
//
//   for (std::string_view token; NextListElement(list, token);) ...
constexpr bool NextListElement(std::string_view& list, std::string_view& element) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    element = TrimOws(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (!element.empty()) return true;
  }
  return false;
}

// The fields of a line of a configuration file: the non-empty runs of `line` between bytes of
// `blanks` (a space and a tab by default). The views point into `line`.
inline std::vector<std::string_view> SplitFields(std::string_view line,
                                                 std::string_view blanks = " \t") {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    size_t start = line.find_first_not_of(blanks, i);
    if (start == std::string_view::npos) break;
    size_t end = std::min(line.find_first_of(blanks, start), line.size());
    fields.push_back(line.substr(start, end - start));
    i = end;
  }
  return fields;
}

}  // namespace platform::text
