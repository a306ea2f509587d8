/*
 * Decodes percent escapes and looks up single values in a query string. QueryValue splits the raw
 * text into pairs first and decodes last, so an escaped "&" or "=" inside a value never acts as a
 * separator.
 */
#include "platform/text/url.h"

namespace platform::text {

// `escaped` must not view `out`, which is cleared before the first read. After a failure `out`
// holds the bytes decoded so far.
Status PercentDecode(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    bool has_two_digits = i + 2 < escaped.size();
    int hi = has_two_digits ? HexDigitValue(escaped[i + 1]) : -1;
    int lo = has_two_digits ? HexDigitValue(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {};
}

Result<std::string> PercentDecode(std::string_view escaped) {
  std::string out;
  if (auto decoded = PercentDecode(escaped, out); !decoded) return std::unexpected(decoded.error());
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t end = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, end);
    raw_query = end == std::string_view::npos ? std::string_view() : raw_query.substr(end + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    std::string value(pair.substr(eq + 1));
    // This has to precede the decoding, or a literal plus would be lost: "a%2Bb+c" gives "a+b c".
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    auto decoded = PercentDecode(value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

}  // namespace platform::text
