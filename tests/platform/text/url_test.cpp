/*
 * Checks percent-encoding, its reverse, and the lookup of a query value. Encoding and decoding are
 * run against each other over all 256 bytes, so a byte that either side mishandles shows up. Plain
 * decoding leaves "+" alone, while the query lookup reads it as a space.
 */
#include "platform/text/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {
namespace {

using namespace std::string_literals;

TEST(Url, PercentEncodeKeepsOnlyUnreservedBytesByDefault) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"\xc3\xa9", "%C3%A9"},  // UTF-8 bytes, upper-case digits
      {"\0\n\x7f\xff"s, "%00%0A%7F%FF"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

TEST(Url, AppendPercentEncodedKeepsWhatThePredicateKeepsAndAppends) {
  std::string out = "x=";
  // The predicate alone decides what stays. It does not keep "%", which becomes "%25", so the
  // result can be decoded without doubt. The text already in out is left in place.
  AppendPercentEncoded(out, "a/b c/%", [](char c) { return IsUnreserved(c) || c == '/'; });
  EXPECT_EQ(out, "x=a/b%20c/%25");
}

TEST(Url, PercentDecodeReadsBothCasesAndRejectsBrokenEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  } cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},  // "+" is not a space in a path
      {"%41%6a%6A", "Ajj"},
      {"%2F%2f", "//"},
      {"%00", "\0"s},
      {"100%25", "100%"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4", std::nullopt},
      {"%g1", std::nullopt},
      {"%1g", std::nullopt},
      {"ok%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = PercentDecode(c.in);
    if (c.out) {
      ASSERT_TRUE(decoded) << c.in;
      EXPECT_EQ(*decoded, *c.out) << c.in;
    } else {
      ASSERT_FALSE(decoded) << c.in;
      EXPECT_EQ(decoded.error().message(), "invalid URL escape");
    }
  }
}

TEST(Url, EveryByteSurvivesEncodingAndDecoding) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string encoded = PercentEncode(all);
  std::string decoded = "left over";  // the out-parameter form replaces what was there
  ASSERT_TRUE(PercentDecode(encoded, decoded));
  EXPECT_EQ(decoded, all);
  for (int b = 0; b < 256; ++b) {
    auto c = static_cast<unsigned char>(b);
    std::string escape;
    AppendPercentEscape(escape, c);
    EXPECT_TRUE(StartsWithPercentEscape(escape + "rest", c)) << b;
    // Two characters such as "%4" are too short for an escape, so the answer must be false even
    // though they begin the right one.
    EXPECT_FALSE(StartsWithPercentEscape(escape.substr(0, 2), c)) << b;
  }
  EXPECT_FALSE(StartsWithPercentEscape("%2f", '/'));  // not the form this tree writes
}

TEST(Url, QueryValueFindsTheFirstPairOfThatName) {
  struct Case {
    const char* name;
    std::string_view query;
    std::string_view key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "idioma=en", "idioma", "en"},
      {"among others", "a=1&idioma=es&b=2", "idioma", "es"},
      {"first of two", "idioma=ar&idioma=en", "idioma", "ar"},
      {"a name that only starts the same", "idiomas=en&idioma=es", "idioma", "es"},
      {"plus is a space, escapes decoded", "q=a+b%2Bc%C3%A9", "q", "a b+c\xC3\xA9"},
      {"bare name", "x&idioma", "idioma", ""},
      {"absent", "a=1&b=2", "idioma", std::nullopt},
      {"empty query", "", "idioma", std::nullopt},
      {"broken escape", "idioma=%zz", "idioma", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare name gives an empty value, while an absent name and a broken escape both give
    // nullopt, so a caller cannot tell those two apart. In "a+b%2Bc%C3%A9" the "+" turns into a
    // space and "%2B" into a real plus sign.
    EXPECT_EQ(QueryValue(c.query, c.key), c.want);
  }
}

}  // namespace
}  // namespace platform::text
