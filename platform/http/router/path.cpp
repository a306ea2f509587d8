/*
 * Picks the decoded or the raw path for route matching; the encoder and the check share one byte
 * table, so they agree on what stays unescaped.
 */
#include "platform/http/router/path.h"

#include <array>

#include "platform/text/url.h"

namespace platform::http {
namespace {

constexpr std::array<bool, 256> kStandsForItself = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = text::IsUnreserved(static_cast<char>(c));
  for (unsigned char c : std::string_view("$&+,/:;=@")) table[c] = true;
  return table;
}();

// The unsigned parameter keeps bytes from 0x80 up from becoming negative indexes.
bool StandsForItself(unsigned char c) { return kStandsForItself[c]; }

}  // namespace

std::string EscapePath(std::string_view path) {
  return text::PercentEncode(path, [](char c) { return StandsForItself(c); });
}

bool IsStandardEscaping(std::string_view escaped, std::string_view decoded) {
  size_t j = 0;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (StandsForItself(c)) {
      if (j >= escaped.size() || escaped[j] != ch) return false;
      ++j;
    } else {
      if (!text::StartsWithPercentEscape(escaped.substr(j), c)) return false;
      j += 3;
    }
  }
  // "a b" against "a%20b" moves j by 1, 3 and 1 to 5, the full length; leftover bytes mean a
  // mismatch.
  return j == escaped.size();
}

std::string_view RoutingPath(const Request& req) {
  std::string_view path = req.path;
  // Equal texts need no check: either choice gives the same text.
  if (!req.raw_path.empty() && req.raw_path != req.path &&
      !IsStandardEscaping(req.raw_path, req.path)) {
    // "/a%2Fb" decodes to "/a/b", whose standard escaping differs, so the raw text keeps "a%2Fb"
    // one segment.
    path = req.raw_path;
  }
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace platform::http
