/*
 * Turns a keyword/value string into settings in two passes: the text is first cut into key and
 * value tokens, which are stored in order only when the whole string tokenises. A syntax error
 * therefore leaves the caller's settings as they were. One forward-moving index reads a pair per
 * round.
 */
#include "platform/pg/conn_keyword_value.h"

#include <string>
#include <vector>

namespace platform::pg {
namespace {

struct KvToken {
  std::string key;
  std::string value;
};

// Tokenises the keyword/value form: key = value pairs separated by white space; a value is
// either single-quoted or ends at white space, and a backslash escapes the next character.
Syntax TokenizeKeywordValue(std::string_view s, std::vector<KvToken>& tokens) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) return {};
    size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    KvToken token;
    token.key = std::string(s.substr(key_begin, i - key_begin));
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      return std::unexpected("missing \"=\" after \"" + token.key + "\"");
    }
    // White space after '=' is skipped too, so "a= b=c" gives a the value "b=c"; an empty value
    // before another pair is written ''.
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // Testing the escape before the closing quote lets 'it\'s' yield it's.
        if (s[i] == '\\' && i + 1 < s.size()) {
          token.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          token.value.push_back(s[i++]);
        }
      }
      if (!closed) return std::unexpected("unterminated quoted string");
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        // A backslash that ends the string has nothing to escape and is kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        token.value.push_back(s[i++]);
      }
    }
    tokens.push_back(std::move(token));
  }
}

}  // namespace

Syntax ParseKeywordValue(std::string_view s, Settings& out) {
  std::vector<KvToken> tokens;
  if (auto st = TokenizeKeywordValue(s, tokens); !st) return st;
  for (auto& t : tokens) out.Set(std::move(t.key), std::move(t.value));
  return {};
}

}  // namespace platform::pg
