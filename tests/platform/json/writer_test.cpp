/*
 * Pins the exact text ToJson yields for strings, two nps records, string-keyed maps and scalars,
 * so spacing and member order count as much as the values. A last test feeds one record's text to
 * ReadText and compares the fields. Table cases put the wanted text in the trace, which tells a
 * failing row apart.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/nps/records.h"
#include "platform/json/reader.h"

namespace platform::json {
namespace {

// The control-byte row passes a length of 4, since its first byte is zero and would otherwise end
// the string. The row with FF splits its literal because the hex escape would swallow the b that
// follows.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href>&", R"("\u003ca href\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"/ \x7F", "\"/ \x7F\""},  // slash and DEL stay as they are
      {"\u00e9\U0001F600\uFFFD", "\"\u00e9\U0001F600\uFFFD\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                      // cut short at the end
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate, byte by byte
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }
}

TEST(JsonWriter, RecordsKeepFieldOrderAndOmitEmptyMembers) {
  struct Case {
    nps::PedidoResponse in;
    std::string want;
  } pedido_cases[] = {
      {{true, "", "0b7f"}, R"({"pode_abrir":true,"id":"0b7f"})"},
      {{false, "resposta_recente", ""}, R"({"pode_abrir":false,"motivo":"resposta_recente"})"},
      {{false, "", ""}, R"({"pode_abrir":false})"},
      {{true, "m", "i"}, R"({"pode_abrir":true,"motivo":"m","id":"i"})"},
  };
  for (const auto& c : pedido_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }

  // Absence is decided per member: nota and justificativa are left out only when nullopt, so 0 and
  // an empty string are written, while finalizar is left out when false.
  struct PatchCase {
    nps::PatchInput in;
    std::string want;
  } patch_cases[] = {
      {{}, "{}"},
      {{0, "", false}, R"({"nota":0,"justificativa":""})"},  // present values are not empty
      {{std::nullopt, std::nullopt, true}, R"({"finalizar":true})"},
      {{-7, "<b>", true}, R"({"nota":-7,"justificativa":"\u003cb\u003e","finalizar":true})"},
  };
  for (const auto& c : patch_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }
}

TEST(JsonWriter, MapsInByteOrderOfKeys) {
  // Z (5A) sorts before a (61), and é starts with byte C3, so it comes last; the empty key comes
  // first.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"\u00e9", 3}, {"Z", 4}, {"", 5}};
  EXPECT_EQ(ToJson(m), R"({"":5,"Z":4,"a":2,"b":1,"é":3})");
  EXPECT_EQ(ToJson(std::map<std::string, std::string>{{"error", "usuario_email invalido"}}),
            R"({"error":"usuario_email invalido"})");
  EXPECT_EQ(ToJson(std::map<std::string, bool>{{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(ToJson(std::map<std::string, std::string>{}), "{}");
}

TEST(JsonWriter, Scalars) {
  EXPECT_EQ(ToJson(true), "true");
  EXPECT_EQ(ToJson(false), "false");
  // Both extremes need more digits than a double holds, so a detour through floating point would
  // show here.
  EXPECT_EQ(ToJson(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(ToJson(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(ToJson(std::optional<int64_t>()), "null");
  EXPECT_EQ(ToJson(std::optional<std::string>("x")), R"("x")");
  EXPECT_EQ(ToJson("literal"), R"("literal")");  // not the bool overload
}

// What the writer produces, the reader reads back unchanged.
TEST(JsonWriter, ReaderReadsBackWhatItWrites) {
  // Finalizar is true because false would be omitted, and the reader would then have nothing to
  // set.
  nps::PatchInput in{INT64_MIN, "\"<&>\"\\\b\f\n\r\t\x01\x7F \u00e9\u2028\u2029\U0001F600", true};
  nps::PatchInput back;
  ASSERT_TRUE(ReadText(ToJson(in), back));
  EXPECT_EQ(back.Nota, in.Nota);
  EXPECT_EQ(back.Justificativa, in.Justificativa);
  EXPECT_EQ(back.Finalizar, in.Finalizar);
}

}  // namespace
}  // namespace platform::json
