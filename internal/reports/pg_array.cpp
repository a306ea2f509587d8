/*
 * Turns the text form of an array back into values. ParseTextArray owns the index into the text
 * and passes it by reference to ReadElement, which decodes one element and advances it.
 * ParseIntArray builds on that result and converts each string, so malformed text is reported
 * before any number is read.
 */
#include "internal/reports/pg_array.h"

#include <strings.h>

#include <charconv>

namespace reports {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one element at text[i], leaving i on the ',' or '}' after it.
bool ReadElement(std::string_view text, size_t& i, std::optional<std::string>& out) {
  std::string value;
  // Quoting keeps what the unquoted branch would change or refuse: "" is an empty string, and a
  // quoted NULL is the four-letter text.
  if (text[i] == '"') {
    for (++i;; ++i) {
      if (i >= text.size()) return false;
      char c = text[i];
      if (c == '"') break;
      if (c == '\\') {
        if (++i >= text.size()) return false;
        c = text[i];
      }
      value.push_back(c);
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    out = std::move(value);
    return true;
  }
  // An escape marks the element as literal text, so \NULL gives the string "NULL" rather than
  // nullopt.
  bool escaped_any = false;
  for (; i < text.size() && text[i] != ',' && text[i] != '}'; ++i) {
    char c = text[i];
    // Nested arrays stop here: in "{{1},{2}}" the first element begins with '{'.
    if (c == '"' || c == '{') return false;
    if (c == '\\') {
      if (++i >= text.size()) return false;
      escaped_any = true;
      c = text[i];
    }
    value.push_back(c);
  }
  while (!value.empty() && IsSpace(value.back())) value.pop_back();
  // Refuses the gaps in "{a,,b}" and "{a,}".
  if (value.empty()) return false;
  if (!escaped_any && strcasecmp(value.c_str(), "NULL") == 0) {
    out = std::nullopt;
  } else {
    out = std::move(value);
  }
  return true;
}

}  // namespace

platform::Result<std::vector<std::optional<std::string>>> ParseTextArray(std::string_view text) {
  auto malformed = [&] { return platform::Fail("malformed array \"" + std::string(text) + "\""); };
  std::vector<std::optional<std::string>> elements;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return malformed();
  // Must return before the loop, where ReadElement would refuse the missing element.
  if (text == "{}") return elements;
  size_t i = 1;
  for (;;) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) return malformed();
    std::optional<std::string> element;
    if (!ReadElement(text, i, element)) return malformed();
    elements.push_back(std::move(element));
    // An escape can use up the closing brace: "{a\}" reads as "a}" and leaves i at the end.
    if (i >= text.size()) return malformed();
    if (text[i] == '}') break;
    ++i;  // ','
  }
  // The loop stops at the first closing brace, so "{a}b}" ends with i at 2 and fails.
  if (i + 1 != text.size()) return malformed();
  return elements;
}

platform::Result<std::vector<int64_t>> ParseIntArray(std::string_view text) {
  auto elements = ParseTextArray(text);
  if (!elements) return std::unexpected(elements.error());
  std::vector<int64_t> numbers;
  numbers.reserve(elements->size());
  for (const auto& element : *elements) {
    int64_t n = 0;
    if (!element) return platform::Fail("NULL in integer array \"" + std::string(text) + "\"");
    const char* end = element->data() + element->size();
    auto [ptr, ec] = std::from_chars(element->data(), end, n);
    // The whole element must be consumed: "12x" stops early at 'x', and a number beyond int64_t
    // sets ec.
    if (ec != std::errc() || ptr != end) {
      return platform::Fail("not an integer in array \"" + std::string(text) + "\"");
    }
    numbers.push_back(n);
  }
  return numbers;
}

}  // namespace reports
