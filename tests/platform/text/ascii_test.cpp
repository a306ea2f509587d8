/*
 * Checks the ASCII helpers with tables and, for lower-casing, with all 256 byte values. The two
 * splitters are driven differently: one takes the list by reference and consumes it from the
 * front, the other returns its fields for a range loop. Bytes above 0x7F are among the inputs
 * because they are negative where char is signed.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::text {
namespace {

TEST(Ascii, HexDigitValueReadsBothCasesAndRejectsTheRest) {
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ(HexDigitValue(kLowerHexDigits[n]), n);
    EXPECT_EQ(HexDigitValue(kUpperHexDigits[n]), n);
  }
  // The neighbours of the digit ranges are here: '/' and ':' around '0' to '9', '@' before 'A',
  // '`' before 'a', 'G' and 'g' after the last letters. A bound off by one would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', 'x', ' ', '\0', '\x80', '\xff'}) {
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
  }
}

TEST(Ascii, ToLowerMapsOnlyCapitalLetters) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // 'A' is 65 and becomes 97, 'a'; a byte such as 0xC4 must come back unchanged.
    char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(AsciiToLower(c), want) << b;
  }
}

TEST(Ascii, TrimOwsRemovesSpacesAndTabsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t a b \t ", "a b"},     {"\r\na\n", "\r\na\n"},  // line ends are not optional white space
      {"\xA0x\xA0", "\xA0x\xA0"}, {" \t ", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimOws(c.in), c.want);
  }
}

TEST(Ascii, NextListElementYieldsTrimmedNonEmptyElements) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"close", {"close"}},
      {" a , b\t,c ", {"a", "b", "c"}},
      {",, a,,\t,b,", {"a", "b"}},
      {"a b, \"x y\"", {"a b", "\"x y\""}},  // inner white space stays
      {" , \t,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string_view list = c.list;
    std::vector<std::string> got;
    // Each call drops what it has read from list, so ",, a,,\t,b," yields "a", then "b", then
    // false with nothing left.
    for (std::string_view element; NextListElement(list, element);) got.emplace_back(element);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(list.empty());
  }
}

TEST(Ascii, SplitFieldsYieldsTheRunsBetweenBlanks) {
  struct Case {
    std::string line, blanks;
    std::vector<std::string> want;
  } cases[] = {
      {"loja  secret1\tsecret2", " \t", {"loja", "secret1", "secret2"}},
      {"\t lead and trail \t", " \t", {"lead", "and", "trail"}},
      {"a\r", " \t", {"a\r"}},  // a CR is a byte of the field unless it is a blank
      {"a\r", " \t\r", {"a"}},
      {"   ", " \t", {}},
      {"", " \t", {}},
      {"x", " \t", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> got;
    for (std::string_view field : SplitFields(c.line, c.blanks)) got.emplace_back(field);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace platform::text
