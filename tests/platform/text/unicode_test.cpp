/*
 * Checks trimming, lower-casing, case folding and UTF-8 repair on text that includes invalid
 * bytes. The repair tests also tie the functions together: whatever a repair returns must pass the
 * validator, and the validator must accept an input exactly when repair leaves it as it was. One
 * test walks all code points above ASCII, since matching against ASCII names depends on which of
 * them fold onto ASCII letters.
 */
#include "platform/text/unicode.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Unicode, TrimSpaceRemovesExactlyWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x", "x"},
      {"\u00A0\u3000x\u2028\u2029", "x"},
      {"\u0085\u1680\u2000\u200A\u202F\u205Fx", "x"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not white space
      {"\uFEFFx", "\uFEFFx"},
      {"   ", ""},
      {"x\xff ", "x\xff"},  // an invalid byte is kept, and is not white space
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Unicode, ToLowerSimpleMapsOneToOne) {
  EXPECT_EQ(ToLowerSimple("ABC xyz"), "abc xyz");
  EXPECT_EQ(ToLowerSimple("\u00C4"), "\u00E4");
  EXPECT_EQ(ToLowerSimple("\u0130"), "i");       // capital I with dot above
  EXPECT_EQ(ToLowerSimple("\u212A"), "k");       // Kelvin sign: three bytes become one
  EXPECT_EQ(ToLowerSimple("\u023A"), "\u2C65");  // two bytes become three
  // The invalid byte is kept and the letter after it is still mapped. The literal is split because
  // a hex escape takes in all hex digits that follow, and B is one.
  EXPECT_EQ(ToLowerSimple("a\xff"
                          "B"),
            "a\xff"
            "b");
}

TEST(Unicode, OnlyKelvinAndLongSFoldOntoAsciiLettersBesidesCapitals) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form, so they are left out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char32_t f = SimpleFold(c);
    if (f < 0x80) {
      EXPECT_TRUE((c == 0x212A && f == 'k') || (c == 0x17F && f == 's')) << std::hex << uint32_t(c);
    }
  }
  EXPECT_TRUE(EqualFold("produto_nome", "PRODUTO_NOME"));
  EXPECT_TRUE(EqualFold("produto_nome", "Produto_Nome"));
  // U+017F, the long s, stands in for the second letter, so a name can match with different bytes
  // and a different length.
  EXPECT_TRUE(EqualFold("usuario_codigo", "u\u017Fuario_codigo"));
  EXPECT_TRUE(EqualFold("k", "\u212A"));
  // Folding differs from lower-casing here: ToLowerSimple turns U+0130 into "i", yet the two do
  // not fold together.
  EXPECT_FALSE(EqualFold("i", "\u0130"));
  EXPECT_FALSE(EqualFold("i", "\u0131"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

// One U+FFFD is written for each bad byte, not for each broken sequence. In "\xE2\x82\xE2\x82\xAC"
// the first two bytes are cut off by a new lead and give two replacements, and the last three
// still decode as U+20AC.
TEST(Unicode, RepairUtf8ReplacesEachByteThatStartsNoValidSequence) {
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid text stays", "a\u00e9\u20AC\U0001F600", "a\u00e9\u20AC\U0001F600"},
      {"a genuine U+FFFD stays", "\uFFFD", "\uFFFD"},
      {"lone continuation bytes", "\x80\xBF", r + r},
      {"C0 and C1 are never valid", "\xC0\xAF\xC1\xBF", r + r + r + r},
      {"truncated two-byte sequence", "\xC3", r},
      {"truncated three-byte sequence", "\xE2\x82", r + r},
      {"truncated four-byte sequence then ASCII", "\xF0\x9F\x98x", r + r + r + "x"},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"largest before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"F5 to FF lead nothing", "\xF5\xF8\xFE\xFF", r + r + r + r},
      {"bad lead before a valid sequence", "\xFF\xC3\xA9", r + "\u00e9"},
      {"valid sequence cut by a new lead", "\xE2\x82\xE2\x82\xAC", r + r + "\u20AC"},
      {"invalid byte after a long ASCII run", std::string(17, 'a') + "\xFF",
       std::string(17, 'a') + r},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.in;
    RepairUtf8(s);
    EXPECT_EQ(s, c.want);
    EXPECT_TRUE(IsValidUtf8(s));
    // Repair changes nothing exactly when the input was valid, so this checks the validator
    // against the table too.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
  }
}

// The limit counts bytes of the repaired output, not of the input. "ab\xFF" is three bytes long,
// but its repair needs 2 + 3 = 5, so with a limit of 4 only "ab" is left.
TEST(Unicode, RepairedUtf8PrefixCutsAtACharacterBoundaryAfterRepair) {
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short text whole", "Mozilla/5.0", 512, "Mozilla/5.0"},
      {"ASCII cut at the limit", std::string(600, 'a'), 512, std::string(512, 'a')},
      {"a two-byte character that does not fit is left out", "abc\u00e9", 4, "abc"},
      {"a four-byte character that fits exactly", "a\U0001F600", 5, "a\U0001F600"},
      {"bad bytes repaired",
       "a\xFF\xC3"
       "b",
       16, "a" + r + r + "b"},
      {"a replacement that does not fit is left out", "ab\xFF", 4, "ab"},
      {"a truncated sequence at the end is repaired", "ab\xE2\x82", 8, "ab" + r + r},
      {"a sequence cut by the limit is not split", "ab\u20AC", 4, "ab"},
      {"zero bytes", "abc", 0, ""},
      {"empty", "", 512, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RepairedUtf8Prefix(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(IsValidUtf8(got));
  }
  // Invalid bytes all the way: each becomes three bytes, and the result stays within bounds.
  std::string junk(1 << 20, '\xFF');
  std::string got = RepairedUtf8Prefix(junk, 512);
  // 170 replacements of three bytes make 510; one more would need 513.
  EXPECT_EQ(got.size(), 510u);
  EXPECT_TRUE(IsValidUtf8(got));
}

TEST(Unicode, DecodeAndValidity) {
  EXPECT_TRUE(IsValidUtf8("a\u00e9\U0001F600\uFFFD"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));      // cut short
  std::string out;
  // A surrogate cannot be encoded in UTF-8, so U+FFFD is appended in its place.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\uFFFD");
}

}  // namespace
}  // namespace platform::text
