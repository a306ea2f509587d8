/*
 * Tests the parsers that turn the text form of PostgreSQL arrays into vectors, one for strings
 * that may be null and one for 64-bit integers. Accepted texts are compared element by element;
 * refused ones must return an error, which for text arrays quotes the whole input.
 */
#include "internal/reports/pg_array.h"

#include <gtest/gtest.h>

namespace reports {
namespace {

using Elements = std::vector<std::optional<std::string>>;

// Quoting decides what is null: a bare NULL in either case becomes nullopt, while "NULL" in quotes
// is a four-letter string.
TEST(ParseTextArray, ReadsWhatTheServerPrints) {
  struct Case {
    std::string text;
    Elements elements;
  };
  // Forms taken from PostgreSQL's output of text[]: quotes around elements with separators,
  // quotes, backslashes, braces, spaces or the word NULL; bare NULL for a null element.
  const Case cases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{a,b}", {"a", "b"}},
      {R"({"a b","c,d","e\"f","g\\h","{}",""})", {"a b", "c,d", "e\"f", "g\\h", "{}", ""}},
      {"{NULL,x,null}", {std::nullopt, "x", std::nullopt}},
      {R"({"NULL"})", {"NULL"}},
      {"{São,Paulo}", {"São", "Paulo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTextArray(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.elements);
  }
}

TEST(ParseTextArray, RefusesMalformedText) {
  // Nested arrays and explicit bounds such as [1:2]= are valid PostgreSQL output, but this parser
  // takes just the flat form.
  for (std::string text : {"", "{", "a,b", "{a,b", "{a,,b}", "{\"a}", "{{1,2},{3,4}}", "{a}x",
                           "[1:2]={a,b}", "{\"a\"b}"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseTextArray(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "malformed array \"" + text + "\"");
  }
}

TEST(ParseIntArray, ReadsIntegersAndRefusesTheRest) {
  auto numbers = ParseIntArray("{0,-3,9223372036854775807}");
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_EQ(*numbers, (std::vector<int64_t>{0, -3, INT64_MAX}));
  // NULL has no integer to stand for it, and the last value is INT64_MAX + 1, which must fail
  // rather than wrap.
  for (std::string text : {"{NULL}", "{1.5}", "{x}", "{9223372036854775808}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIntArray(text));
  }
}

}  // namespace
}  // namespace reports
