// Percent-encoding and decoding (RFC 3986 section 2.1): the one home for "%XY" in this tree.
// Writers choose which bytes stand for themselves with a predicate (the unreserved characters,
// or a wider set such as a path's); every other byte becomes "%XY" with upper-case hexadecimal
// digits, the form the RFC recommends and every reader accepts. The decoder takes either case.
//
// Thread safety: all functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/text/ascii.h"

namespace platform::text {

// Whether `c` is an unreserved URI character: an ASCII letter or digit, "-", ".", "_" or "~".
// These never need escaping anywhere in a URL.
constexpr bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Appends `c` as "%XY".
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  const char escape[3] = {'%', kUpperHexDigits[c >> 4], kUpperHexDigits[c & 15]};
  out.append(escape, 3);
}

// Appends `s` with every byte for which `keep(char)` is false written as "%XY". Runs of kept bytes
// are appended whole.
template <class Keep>
void AppendPercentEncoded(std::string& out, std::string_view s, Keep keep) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (keep(s[i])) continue;
    out.append(s.data() + run, i - run);
    AppendPercentEscape(out, static_cast<unsigned char>(s[i]));
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// `s` percent-encoded, keeping the bytes for which `keep(char)` is true; by default only the
// unreserved ones, which makes `s` safe as one path segment or one query value.
template <class Keep = bool (*)(char)>
std::string PercentEncode(std::string_view s, Keep keep = IsUnreserved) {
  std::string out;
  out.reserve(s.size());
  AppendPercentEncoded(out, s, keep);
  return out;
}

// Whether `escaped` holds, at its start, the escape of `c` as AppendPercentEscape writes it.
constexpr bool StartsWithPercentEscape(std::string_view escaped, unsigned char c) {
  return escaped.size() >= 3 && escaped[0] == '%' && escaped[1] == kUpperHexDigits[c >> 4] &&
         escaped[2] == kUpperHexDigits[c & 15];
}

// Decodes every "%XY" escape of `escaped` into `out` (replacing its contents; its capacity is
// reused); "+" stays "+", and every other byte is copied. Fails with "invalid URL escape" on a
// "%" not followed by two hexadecimal digits.
Status PercentDecode(std::string_view escaped, std::string& out);

// The same, into a new string.
Result<std::string> PercentDecode(std::string_view escaped);

// The value of the first `name=value` pair of a query string (the text after "?", pairs
// separated by "&"), "+" read as a space and escapes decoded; "" for a bare `name`. nullopt when
// no pair has that name or its value holds a broken escape.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace platform::text
