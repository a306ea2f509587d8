// MaskPassword: connection strings as error texts may show them, every secret replaced.
#include <string>

#include "platform/pg/config.h"
#include "platform/pg/conn_settings.h"
#include "platform/pg/conn_uri.h"

namespace platform::pg {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Keys whose values are secrets: password, sslpassword (and any other "...password").
bool IsSecretKey(std::string_view key) { return key.ends_with("password"); }

// Masks the values of secret keys in the keyword/value form, reading it the way
// TokenizeKeywordValue does, so that text inside another key's value (even "password=") is
// never taken for a key. Where the string stops parsing, reading resumes at the next word, so
// that the pairs after the fault are masked too.
std::string MaskKeywordValue(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t space_begin = i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    out.append(s.substr(space_begin, i - space_begin));
    if (i == s.size()) break;
    size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string_view key = s.substr(key_begin, i - key_begin);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      out.append(s.substr(key_begin, i - key_begin));
      continue;
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
      if (i == s.size() && !IsSecretKey(key)) {
        // An unterminated quote makes the rest one broken value; pairs written in it may
        // still carry a password that was meant as one.
        out.append(s.substr(key_begin, value_begin + 1 - key_begin));
        out.append(MaskKeywordValue(s.substr(value_begin + 1)));
        break;
      }
      if (i < s.size()) ++i;  // the closing quote
    } else {
      for (; i < s.size() && !IsSpace(s[i]); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
    }
    out.append(s.substr(key_begin, value_begin - key_begin));
    out.append(IsSecretKey(key) ? kMask : s.substr(value_begin, i - value_begin));
  }
  return out;
}

// Masks the values of secret keys in a URI query, whose keys may be percent-encoded. A key
// that does not decode has its value masked too: the string fails to parse, and its error text
// must not show what may be a password.
std::string MaskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.append(pair);
    } else {
      auto key = PercentDecodeSetting(pair.substr(0, eq));
      bool secret = !key || IsSecretKey(*key);
      out.append(pair.substr(0, eq + 1)).append(secret ? kMask : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return out;
    out.push_back('&');
    start = amp + 1;
  }
}

}  // namespace

std::string MaskPassword(std::string_view s) {
  if (!IsUri(s)) return MaskKeywordValue(s);
  std::string out(s);
  size_t authority = out.find("://") + 3;
  size_t at = UserInfoEnd(std::string_view(out).substr(authority));
  if (at != std::string::npos) {
    size_t colon = out.find(':', authority);
    if (colon < authority + at) out.replace(colon + 1, authority + at - colon - 1, kMask);
  }
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  return out.substr(0, query + 1) + MaskQuery(std::string_view(out).substr(query + 1));
}

}  // namespace platform::pg
