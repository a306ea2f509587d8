/*
 * Chooses which text of a request is matched against the routes, and writes the escaped form that
 * choice is based on. EscapePath and IsStandardEscaping share one byte table, so the check can
 * walk both texts side by side and agree with the escaper without building a string.
 */
#include "platform/http/router/path.h"

#include <array>

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

constexpr std::array<bool, 256> kStandsForItself = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) table[c] = true;
  return table;
}();

bool StandsForItself(unsigned char c) { return kStandsForItself[c]; }

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (StandsForItself(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(text::kUpperHexDigits[c >> 4]);
      out.push_back(text::kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

bool IsStandardEscaping(std::string_view escaped, std::string_view decoded) {
  size_t j = 0;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (StandsForItself(c)) {
      if (j >= escaped.size() || escaped[j] != ch) return false;
      ++j;
    } else {
      // j never passes escaped.size(), so the subtraction cannot wrap; testing the length first
      // keeps the reads of both digits in range.
      if (escaped.size() - j < 3 || escaped[j] != '%' ||
          escaped[j + 1] != text::kUpperHexDigits[c >> 4] ||
          escaped[j + 2] != text::kUpperHexDigits[c & 15]) {
        return false;
      }
      j += 3;
    }
  }
  return j == escaped.size();
}

std::string_view RoutingPath(const Request& req) {
  std::string_view path = req.path;
  // Equal texts need no check: either choice gives the same text.
  if (!req.raw_path.empty() && req.raw_path != req.path &&
      !IsStandardEscaping(req.raw_path, req.path)) {
    // For "/a%2Fb" the decoded path "/a/b" would split into two segments; the raw text keeps one,
    // and values cut from it stay escaped.
    path = req.raw_path;
  }
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace platform::http
