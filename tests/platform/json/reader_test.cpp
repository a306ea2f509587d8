/*
 * Runs the JSON reader over text in memory and over bodies delivered in pieces, and checks the
 * resulting records, the failures and how much of a body was consumed. Tables of cases go through
 * ReadText or ReadBody; for the latter, RunSync drives the coroutine to its end and RecordingBody
 * fixes the size of each read and the total allowed. The table kPatchCases serves two tests: one
 * compares with the expected fields, the other compares each chunking with the in-memory outcome.
 * The field list for Probe has to be declared before the first read into a Probe.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "internal/nps/records.h"

namespace {

// A record to probe what the survey records cannot show: a name with a 'k' (the Kelvin sign
// folds to it) and two names equal under folding (exact matches win).
struct Probe {
  std::string Key;
  std::string Upper;
  std::string Lower;
};

}  // namespace

template <>
struct platform::json::Fields<Probe> {
  // The order matters: a key that matches several names only by folding goes to the first in this
  // list, so "NOME" fills Upper.
  static constexpr auto kList = std::tuple{
      Field{"key", &Probe::Key},
      Field{"Nome", &Probe::Upper},
      Field{"nome", &Probe::Lower},
  };
};

namespace platform::json {
namespace {

using nps::PatchInput;
using nps::PedidoInput;

// Runs one coroutine to completion on an io_context of its own and returns its value, which lets
// an ordinary test body call asynchronous code.
template <class T>
T RunSync(Awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // Rethrown inside the handler, the exception leaves io.run() and reaches the test.
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  // run() returns once no work is left, and by then the handler above has filled the optional.
  return std::move(*result);
}

// A body that hands out `data` in reads of at most `chunk` bytes and, like the request-body
// limit, fails with "body too large" when asked for more than `limit` bytes. It counts what it
// gave.
class RecordingBody final : public io::Reader {
 public:
  // The default limit is the largest size_t, which in effect means no limit.
  RecordingBody(std::string data, size_t chunk, size_t limit = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk), limit_(limit) {}

  Awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // Counts every call, including those that report the end or fail, so a needless extra read
    // shows up.
    ++reads_;
    size_t remaining = data_.size() - delivered_;
    // Fails only if data remains beyond the limit. A body of exactly `limit` bytes ends normally
    // with a zero count; with one byte more, the read after the last allowed byte fails.
    if (remaining > 0 && delivered_ == limit_) co_return Fail("body too large");
    // The smallest of four bounds. With nothing remaining it is 0, which signals the end of the
    // body. As `limit_ - delivered_` is one of the bounds, delivered_ cannot pass the limit and
    // that subtraction cannot wrap.
    size_t n = std::min({buf.size(), chunk_, remaining, limit_ - delivered_});
    std::copy_n(data_.data() + delivered_, n, buf.data());
    delivered_ += n;
    co_return n;
  }

  size_t delivered() const { return delivered_; }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t limit_;
  size_t delivered_ = 0;
  int reads_ = 0;
};

// The body lives on this stack frame and the coroutine refers to it, which works because RunSync
// returns only when the coroutine is done.
template <class T>
Status ReadInChunks(const std::string& body, size_t chunk, T& out) {
  RecordingBody source(body, chunk);
  return RunSync(ReadBody(source, out));
}

// Compares every field that the patch table sets, for the test that checks one reading against
// another.
bool SamePatch(const PatchInput& a, const PatchInput& b) {
  return a.Nota == b.Nota && a.Justificativa == b.Justificativa && a.Finalizar == b.Finalizar;
}

// The object counts as the first level and arrays make up the rest, so Nested(3) is {"x":[[]]}.
// `levels` must be at least 1, as the subtraction is unsigned.
std::string Nested(size_t levels) {
  return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The defaults describe an untouched record, so a case that gives only a body and `ok` also
// asserts that no field was set.
struct PatchCase {
  std::string name;
  std::string body;
  bool ok;
  // An optional, because a nota of 0 that was read differs from no nota at all.
  std::optional<int64_t> nota = std::nullopt;
  std::optional<std::string> justificativa = std::nullopt;
  bool finalizar = false;
};

// Values are positional, so a case that expects only finalizar has to spell out nullopt for the
// two before it. Null acts by field type: it clears the optional nota and justificativa, even
// after a value, but leaves the plain bool finalizar as it was. In the depth cases 10000 levels
// are accepted and 10001 are refused.
const PatchCase kPatchCases[] = {
    // Top-level values.
    {"empty object", "{}", true},
    {"null is a record as made", "null", true},
    {"leading white space", " \t\r\n{}", true},
    {"empty body", "", false},
    {"white space only", " \n ", false},
    {"array", "[]", false},
    {"string", "\"x\"", false},
    {"number", "5", false},
    {"true", "true", false},
    {"false", "false", false},
    {"byte order mark", "\xEF\xBB\xBF{}", false},
    {"form feed is not JSON white space", "\f{}", false},
    {"truncated null", "nul", false},
    {"truncated object", "{\"nota\":1", false},
    {"truncated key", "{\"no", false},
    {"trailing comma", "{\"nota\":1,}", false},
    {"missing colon", "{\"nota\" 1}", false},
    {"single-quoted key", "{'nota':1}", false},
    {"bare key", "{nota:1}", false},
    // Bytes after the value are not examined.
    {"garbage after the object", "{\"nota\":2} garbage", true, 2},
    {"second object after the first", "{}{\"nota\":", true},
    {"garbage after null", "nullx", true},
    // nota: integers within int64, nothing else.
    {"nota 1", "{\"nota\":1}", true, 1},
    {"nota 0 reads (validation rejects it)", "{\"nota\":0}", true, 0},
    {"nota negative", "{\"nota\":-3}", true, -3},
    {"nota minus zero", "{\"nota\":-0}", true, 0},
    {"nota int64 max", "{\"nota\":9223372036854775807}", true, INT64_MAX},
    {"nota int64 min", "{\"nota\":-9223372036854775808}", true, INT64_MIN},
    {"nota above int64", "{\"nota\":9223372036854775808}", false},
    {"nota below int64", "{\"nota\":-9223372036854775809}", false},
    {"nota far above int64", "{\"nota\":123456789012345678901234567890}", false},
    {"nota with fraction", "{\"nota\":1.0}", false},
    {"nota with exponent", "{\"nota\":1e1}", false},
    {"nota with capital exponent", "{\"nota\":1E1}", false},
    {"nota as string", "{\"nota\":\"5\"}", false},
    {"nota as bool", "{\"nota\":true}", false},
    {"nota as object", "{\"nota\":{}}", false},
    {"nota as array", "{\"nota\":[1]}", false},
    {"nota leading zero", "{\"nota\":01}", false},
    {"nota plus sign", "{\"nota\":+1}", false},
    {"nota lone minus", "{\"nota\":-}", false},
    {"nota null", "{\"nota\":null}", true},
    {"nota null after a value", "{\"nota\":4,\"nota\":null}", true},
    {"nota last wins", "{\"nota\":4,\"nota\":7}", true, 7},
    // justificativa: string or null.
    {"justificativa empty is present", "{\"justificativa\":\"\"}", true, std::nullopt, ""},
    {"justificativa null", "{\"justificativa\":null}", true},
    {"justificativa null after text", "{\"justificativa\":\"a\",\"justificativa\":null}", true},
    {"justificativa number", "{\"justificativa\":5}", false},
    {"justificativa bool", "{\"justificativa\":false}", false},
    {"justificativa array", "{\"justificativa\":[\"a\"]}", false},
    // finalizar: true, false or null.
    {"finalizar true", "{\"finalizar\":true}", true, std::nullopt, std::nullopt, true},
    {"finalizar false after true", "{\"finalizar\":true,\"finalizar\":false}", true},
    {"finalizar null keeps true", "{\"finalizar\":true,\"finalizar\":null}", true, std::nullopt,
     std::nullopt, true},
    {"finalizar as string", "{\"finalizar\":\"true\"}", false},
    {"finalizar as number", "{\"finalizar\":1}", false},
    {"finalizar misspelt literal", "{\"finalizar\":tru}", false},
    // Keys: exact, folded, escaped.
    {"upper-case key", "{\"NOTA\":3}", true, 3},
    {"mixed-case key", "{\"Finalizar\":true}", true, std::nullopt, std::nullopt, true},
    {"escaped key", "{\"\\u006eota\":3}", true, 3},
    {"long s folds to s", "{\"ju\xC5\xBFtificativa\":\"a\"}", true, std::nullopt, "a"},
    {"near miss is unknown", "{\"notas\":\"x\"}", true},
    {"key too long to be a field", "{\"" + std::string(300, 'n') + "\":1,\"nota\":2}", true, 2},
    {"members out of field order", "{\"finalizar\":true,\"nota\":5,\"NOTA\":6}", true, 6,
     std::nullopt, true},
    // Unknown members are skipped but must be well-formed.
    {"unknown nested member",
     "{\"x\":{\"a\":[1,-2.5e+3,{\"b\":null}],\"c\":\"\\u0000\"},\"nota\":3}", true, 3},
    {"field names inside an unknown member do not apply", "{\"x\":{\"nota\":\"text\"}}", true},
    {"unknown member with trailing comma", "{\"x\":[1,2,]}", false},
    {"unknown member with bad literal", "{\"x\":nil}", false},
    {"unknown member with bad escape", "{\"x\":\"\\q\"}", false},
    {"unknown member with bad number", "{\"x\":1.}", false},
    {"unknown member with bad exponent", "{\"x\":1e}", false},
    {"unknown member with unclosed array", "{\"x\":[}", false},
    {"mismatched brackets", "{\"x\":[}]}", false},
    // Depth: the record's object is level 1.
    {"depth 10000", Nested(10000), true},
    {"depth 10001", Nested(10001), false},
};

TEST(JsonReader, PatchBodies) {
  for (const auto& c : kPatchCases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that no value carries over from the one before.
    PatchInput got;
    auto st = ReadText(c.body, got);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    // After an expected failure the record's contents are not checked: the tests promise nothing
    // about fields read before the error.
    if (!c.ok) continue;
    EXPECT_EQ(got.Nota, c.nota);
    EXPECT_EQ(got.Justificativa, c.justificativa);
    EXPECT_EQ(got.Finalizar, c.finalizar);
  }
}

// Whatever the chunking, the body reader reaches the outcome of the in-memory reader.
TEST(JsonReader, ChunkingNeverChangesTheOutcome) {
  for (const auto& c : kPatchCases) {
    SCOPED_TRACE(c.name);
    PatchInput whole;
    // The in-memory outcome is the yardstick here; whether it is the right one is checked by the
    // test above.
    bool whole_ok = ReadText(c.body, whole).has_value();
    // One byte at a time puts a boundary inside every key, number, escape and multi-byte
    // character; 2, 3 and 7 place the boundaries differently, and SIZE_MAX hands over as much as
    // the reader's buffer takes.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(chunk);
      PatchInput got;
      bool ok = ReadInChunks(c.body, chunk, got).has_value();
      ASSERT_EQ(ok, whole_ok);
      if (ok) {
        EXPECT_TRUE(SamePatch(got, whole));
      }
    }
  }
}

TEST(JsonReader, PedidoTextFields) {
  // The text fields here are plain strings, not optionals, so "" stands both for a field never set
  // and for null alone. A null that follows a text leaves that text in place, unlike justificativa
  // in the patch table.
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string produto = "";
    std::string usuario_nome = "";
    std::string usuario_codigo = "";
  } cases[] = {
      {"all keys", "{\"produto_nome\":\"Loja\",\"usuario_nome\":\"Ana\",\"usuario_codigo\":\"u1\"}",
       true, "Loja", "Ana", "u1"},
      {"keys in any case", "{\"Produto_Nome\":\"a\",\"USUARIO_NOME\":\"b\"}", true, "a", "b"},
      {"long s in a key", "{\"u\xC5\xBFuario_codigo\":\"u\"}", true, "", "", "u"},
      {"second key wins", "{\"usuario_nome\":\"a\",\"usuario_nome\":\"b\"}", true, "", "b"},
      {"folded key wins when last", "{\"usuario_nome\":\"a\",\"USUARIO_NOME\":\"b\"}", true, "",
       "b"},
      {"null after text keeps the text", "{\"usuario_nome\":\"a\",\"usuario_nome\":null}", true, "",
       "a"},
      {"null alone leaves empty", "{\"usuario_nome\":null}", true},
      {"escaped value between plain ones",
       "{\"produto_nome\":\"a\",\"usuario_nome\":\"\\u0042\",\"usuario_codigo\":\"c\"}", true, "a",
       "B", "c"},
      {"invalid UTF-8 in a plain value", "{\"usuario_nome\":\"\xFF\"}", true, "", "\uFFFD"},
      {"string for a bool field after plain members",
       "{\"produto_nome\":\"a\",\"finalizar\":\"x\"}", true,
       "a"},  // PedidoInput has no finalizar: unknown, skipped
      {"extra member ignored", "{\"origem\":\"site\",\"produto_nome\":\"Loja\"}", true, "Loja"},
      {"number for text", "{\"produto_nome\":1}", false},
      {"bool for text", "{\"produto_nome\":true}", false},
      {"object for text", "{\"produto_nome\":{}}", false},
      {"array for text", "{\"produto_nome\":[]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole bodies take the fast path for plain members; one byte per read never can.
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(chunk);
      PedidoInput got;
      auto st = ReadInChunks(c.body, chunk, got);
      ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
      if (!c.ok) continue;
      EXPECT_EQ(got.ProdutoNome, c.produto);
      EXPECT_EQ(got.UsuarioNome, c.usuario_nome);
      EXPECT_EQ(got.UsuarioCodigo, c.usuario_codigo);
    }
  }
}

TEST(JsonReader, KeyMatchingPrefersExactThenFirstFolded) {
  struct Case {
    std::string key;
    // A pointer to member names the one field that the key should fill.
    std::string Probe::*field;
  } cases[] = {
      {"nome", &Probe::Lower},
      {"Nome", &Probe::Upper},
      {"NOME", &Probe::Upper},  // folds to both: the first in field order wins
      {"\xE2\x84\xAA"
       "ey",
       &Probe::Key},  // KELVIN SIGN
      {"KEY", &Probe::Key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Probe got;
    ASSERT_TRUE(ReadText("{\"" + c.key + "\":\"v\"}", got));
    EXPECT_EQ(got.*c.field, "v");
    // Adds up three bools, so the expected 1 means that a key which folds to two names still fills
    // only one field.
    int filled = !got.Key.empty() + !got.Upper.empty() + !got.Lower.empty();
    EXPECT_EQ(filled, 1);
  }
  Probe got;
  // The read succeeds: an overlong key is treated as an unknown member and its value is skipped.
  ASSERT_TRUE(ReadText("{\"" + std::string(300, 'k') + "\":\"v\"}", got));  // too long to match
  EXPECT_TRUE(got.Key.empty());
}

TEST(JsonReader, StringsDecodeToValidUtf8) {
  struct Case {
    std::string name;
    // Includes the quotes, so a case can leave out the closing one to test an unterminated string.
    std::string json;                 // the string literal, quotes included
    std::optional<std::string> want;  // nullopt: reading fails
  } cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"BMP escape", R"("\u00e9\u00C9")", "\u00e9\u00c9"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud83d")", "\uFFFD"},
      {"lone low surrogate", R"("\ude00x")", "\uFFFDx"},
      {"high surrogate then text", R"("\ud83dx")", "\uFFFDx"},
      {"high surrogate then BMP escape", R"("\ud83d\u0041")", "\uFFFDA"},
      {"high surrogate then simple escape", R"("\ud83d\n")", "\uFFFD\n"},
      {"two highs then a low", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"raw UTF-8 kept", "\"\u00e9\U0001F600\x7F\"", "\u00e9\U0001F600\x7F"},
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       "a\uFFFDb"},
      {"truncated sequence", "\"a\xC3\"", "a\uFFFD"},
      {"encoded surrogate, byte by byte", "\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"overlong form", "\"\xC0\xAF\"", "\uFFFD\uFFFD"},
      {"raw lead byte before an escape", "\"\xE2\\u0080\"", "\uFFFD\u0080"},
      {"control byte", "\"a\x01\"", std::nullopt},
      {"raw line feed", "\"a\nb\"", std::nullopt},
      {"short unicode escape", R"("\u12")", std::nullopt},
      {"non-hex unicode escape", R"("\u12g4")", std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"unterminated", "\"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading single bytes splits every escape, surrogate pair and UTF-8 sequence between reads,
    // so the decoder has to carry its state across them. Broken sequences become U+FFFD, whereas
    // control bytes and bad escapes fail the read.
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      PatchInput got;
      auto st = ReadInChunks("{\"justificativa\":" + c.json + "}", chunk, got);
      ASSERT_EQ(st.has_value(), c.want.has_value()) << (st ? "" : st.error().message());
      if (c.want) {
        EXPECT_EQ(got.Justificativa, c.want);
      }
    }
  }
}

TEST(JsonReader, ReportsWhereTheValueEnded) {
  PatchInput in;
  // The result is the offset just past the value: one space and the ten characters of the object
  // make 11. The second object is not read, so Nota stays 1.
  EXPECT_EQ(ReadTextPrefix(" {\"nota\":1} {\"nota\":2}", in), 11u);
  EXPECT_EQ(in.Nota, 1);
  // The comma at offset 4 is neither consumed nor reported as an error.
  EXPECT_EQ(ReadTextPrefix("null,", in), 4u);
  auto failed = ReadTextPrefix("{\"nota\":1.5}", in);
  ASSERT_FALSE(failed);
  // The message points at the character that broke the rule: in this text the 1 is at offset 8 and
  // the point, which no integer may have, at offset 9.
  EXPECT_NE(failed.error().message().find("offset 9"), std::string::npos)
      << failed.error().message();
}

TEST(JsonReader, StopsReadingTheBodyWhenTheValueEnds) {
  const std::string value = "{\"nota\":1}";
  // At one byte per read, consumption can be checked exactly: ten bytes for the value, in ten
  // reads, and none of the 100000 that follow.
  RecordingBody body(value + std::string(100000, 'x'), /*chunk=*/1);
  PatchInput in;
  ASSERT_TRUE(RunSync(ReadBody(body, in)));
  EXPECT_EQ(body.delivered(), value.size());
  EXPECT_EQ(body.reads(), static_cast<int>(value.size()));

  // With no cap on the piece size the reader may take bytes past the value, but only what one read
  // into its buffer can hold.
  RecordingBody whole(value + std::string(100000, 'x'), SIZE_MAX);
  ASSERT_TRUE(RunSync(ReadBody(whole, in)));
  EXPECT_EQ(whole.reads(), 1);
  EXPECT_LE(whole.delivered(), kReadChunkBytes);
}

// The body limit is the Body's: a value must end within its first 65536 bytes.
TEST(JsonReader, ValueMustEndWithinTheBodyLimit) {
  constexpr size_t kLimit = 65536;
  auto value_of_size = [](size_t size) {
    const std::string head = "{\"justificativa\":\"", tail = "\"}";
    // The head has 18 characters and the tail 2, so `size` must be at least 20 and the text is
    // `size` less 20 letters long.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  for (size_t chunk : {size_t{1000}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    {
      // The closing brace is the last byte allowed, and more data waits behind it. Success shows
      // that the reader does not ask again once the value is complete, since that further read
      // would fail.
      RecordingBody body(value_of_size(kLimit) + " {} more bytes", chunk, kLimit);
      PatchInput in;
      auto st = RunSync(ReadBody(body, in));
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(in.Justificativa->size(), kLimit - 20);
    }
    {
      // Now the closing brace is one byte past the limit, so the reader has to ask for it and gets
      // the body's error.
      RecordingBody body(value_of_size(kLimit + 1), chunk, kLimit);
      PatchInput in;
      auto st = RunSync(ReadBody(body, in));
      ASSERT_FALSE(st);
      // Only the ending is compared because the reader puts its own prefix before the body's
      // message.
      EXPECT_TRUE(st.error().message().ends_with(": body too large")) << st.error().message();
    }
  }
}

TEST(JsonReader, BodyFailureFailsTheRead) {
  // Fails on the very first read, before any JSON has been seen, so the error can only come from
  // the body. The kind is set explicitly to show that it survives the added prefix.
  class BrokenBody final : public io::Reader {
    Awaitable<Result<size_t>> Read(std::span<char>) override {
      co_return Fail("connection reset", Error::Kind::kDeadlineExceeded);
    }
  } body;
  PatchInput in;
  auto st = RunSync(ReadBody(body, in));
  ASSERT_FALSE(st);
  // The body's error, its kind kept, behind the reader's prefix.
  EXPECT_TRUE(st.error().Is(Error::Kind::kDeadlineExceeded));
  EXPECT_TRUE(st.error().message().ends_with(": connection reset")) << st.error().message();
}

}  // namespace
}  // namespace platform::json
