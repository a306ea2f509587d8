/*
 * Runs ValidatePedidoInput over inputs that start out valid and have one or two fields spoiled.
 * Two results are checked: the message of the first failing check, and the fields themselves,
 * which the function trims and, for the e-mail, lower-cases in place. Lengths are counted in bytes
 * after that rewriting. The later tests concentrate on the e-mail: its length bound, its accepted
 * shapes, its idea of white space and its stored form.
 */
#include "internal/nps/validate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/text/unicode.h"

namespace nps {
namespace {

// The values go by position: product, tenant code and name, user code and name, telephone, e-mail.
// The last two may be empty, so this input passes as it stands.
PedidoInput ValidPedido() { return {"Loja", "t1", "Inquilino Um", "u1", "Usuario Um", "", ""}; }

// Adds whole units until n bytes are reached, so the length is exact only when n is a multiple of
// the unit's size: 128 with a two-byte character gives 64 characters. The unit must not be empty,
// or the loop would not end.
std::string Bytes(size_t n, const std::string& unit = "a") {
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}

// The name of 128 bytes with spaces around it is 131 bytes as given and passes, because trimming
// comes before measuring. The 64 two-byte characters fail, because 128 bytes exceed the 64
// allowed.
TEST(ValidatePedidoInput, BoundsInBytesAndOrderOfChecks) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(PedidoInput&);
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", [](PedidoInput&) {}, ""},
      {"produto 64 bytes", [](PedidoInput& in) { in.ProdutoNome = Bytes(64); }, ""},
      {"produto 65 bytes", [](PedidoInput& in) { in.ProdutoNome = Bytes(65); },
       "produto_nome invalido"},
      {"produto 64 two-byte chars", [](PedidoInput& in) { in.ProdutoNome = Bytes(128, "\u00e9"); },
       "produto_nome invalido"},
      {"produto missing", [](PedidoInput& in) { in.ProdutoNome = ""; }, "produto_nome invalido"},
      {"produto white space only", [](PedidoInput& in) { in.ProdutoNome = " \t\u00A0\u3000"; },
       "produto_nome invalido"},
      {"produto zero width space is kept", [](PedidoInput& in) { in.ProdutoNome = "\u200B"; }, ""},
      {"inquilino_codigo 65", [](PedidoInput& in) { in.InquilinoCodigo = Bytes(65); },
       "inquilino_codigo invalido"},
      {"inquilino_codigo empty", [](PedidoInput& in) { in.InquilinoCodigo = "  "; },
       "inquilino_codigo invalido"},
      {"inquilino_nome 128", [](PedidoInput& in) { in.InquilinoNome = Bytes(128); }, ""},
      {"inquilino_nome 129", [](PedidoInput& in) { in.InquilinoNome = Bytes(129); },
       "inquilino_nome invalido"},
      {"usuario_codigo empty", [](PedidoInput& in) { in.UsuarioCodigo = ""; },
       "usuario_codigo invalido"},
      {"usuario_codigo 65", [](PedidoInput& in) { in.UsuarioCodigo = Bytes(65); },
       "usuario_codigo invalido"},
      {"usuario_nome 128 with spaces around",
       [](PedidoInput& in) { in.UsuarioNome = "  " + Bytes(128) + " "; }, ""},
      {"usuario_nome 129", [](PedidoInput& in) { in.UsuarioNome = Bytes(129); },
       "usuario_nome invalido"},
      {"telefone 64", [](PedidoInput& in) { in.UsuarioTelefone = Bytes(64); }, ""},
      {"telefone 65", [](PedidoInput& in) { in.UsuarioTelefone = Bytes(65); },
       "usuario_telefone invalido"},
      {"e-mail checked before telefone",
       [](PedidoInput& in) {
         // Both fields are bad and the e-mail's message wins, although the telephone stands before
         // it in the struct.
         in.UsuarioTelefone = Bytes(65);
         in.UsuarioEmail = "no-at-sign";
       },
       "usuario_email invalido"},
      {"valid e-mail then telefone",
       [](PedidoInput& in) {
         // The same bad telephone with a good e-mail shows that its check is still reached.
         in.UsuarioTelefone = Bytes(65);
         in.UsuarioEmail = "a@b.c";
       },
       "usuario_telefone invalido"},
      // The database cannot store U+0000: every text field refuses it with its own message,
      // wherever it stands and even where the field may be empty.
      {"nul produto", [](PedidoInput& in) { in.ProdutoNome = std::string("lo\0ja", 5); },
       "produto_nome invalido"},
      {"nul inquilino_codigo", [](PedidoInput& in) { in.InquilinoCodigo = std::string("\0", 1); },
       "inquilino_codigo invalido"},
      {"nul inquilino_nome", [](PedidoInput& in) { in.InquilinoNome = std::string("n\0", 2); },
       "inquilino_nome invalido"},
      {"nul usuario_codigo", [](PedidoInput& in) { in.UsuarioCodigo = std::string("\0u", 2); },
       "usuario_codigo invalido"},
      {"nul usuario_nome", [](PedidoInput& in) { in.UsuarioNome = std::string("\0", 1); },
       "usuario_nome invalido"},
      {"nul e-mail that matches the pattern",
       [](PedidoInput& in) { in.UsuarioEmail = std::string("a\0@b.c", 6); },
       "usuario_email invalido"},
      {"nul telefone", [](PedidoInput& in) { in.UsuarioTelefone = std::string("\0", 1); },
       "usuario_telefone invalido"},
      {"nul decides in field order",
       [](PedidoInput& in) {
         // The user name holds the NUL, yet the earlier empty tenant code is reported. Looking for
         // NUL is therefore part of each field's turn and not a separate pass ahead of the other
         // checks.
         in.UsuarioNome = std::string("\0", 1);
         in.InquilinoCodigo = "";
       },
       "inquilino_codigo invalido"},
      {"first failing field decides",
       [](PedidoInput& in) {
         in.InquilinoNome = "";
         in.UsuarioNome = "";
       },
       "inquilino_nome invalido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh input, so no change leaks into the next one.
    PedidoInput in = ValidPedido();
    c.edit(in);
    auto st = ValidatePedidoInput(in);
    // Success maps to the empty text, so a single comparison covers both passing and the exact
    // message.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

TEST(ValidatePedidoInput, RewritesEveryFieldEvenWhenFailing) {
  PedidoInput in{" \u00A0Loja\u3000", "\tt1\n", " Inquilino Um ",          " u1",
                 "Usuario Um ",       " 555 ",  "  Ana.Silva@Example.COM "};
  ASSERT_TRUE(ValidatePedidoInput(in));
  EXPECT_EQ(in.ProdutoNome, "Loja");
  EXPECT_EQ(in.InquilinoCodigo, "t1");
  EXPECT_EQ(in.InquilinoNome, "Inquilino Um");
  EXPECT_EQ(in.UsuarioCodigo, "u1");
  EXPECT_EQ(in.UsuarioNome, "Usuario Um");
  EXPECT_EQ(in.UsuarioTelefone, "555");
  EXPECT_EQ(in.UsuarioEmail, "ana.silva@example.com");

  // The blank product already fails the first check, yet the fields after it come back trimmed and
  // the e-mail lower-cased. All rewriting must therefore happen before the first check returns.
  PedidoInput failing{"  ", " t1 ", " n ", " u ", " n ", " 1 ", " A@B.C "};
  EXPECT_FALSE(ValidatePedidoInput(failing));
  EXPECT_EQ(failing.InquilinoCodigo, "t1");
  EXPECT_EQ(failing.UsuarioTelefone, "1");
  EXPECT_EQ(failing.UsuarioEmail, "a@b.c");
}

TEST(ValidatePedidoInput, Email) {
  struct Case {
    std::string email;
    bool ok;
  };
  // The bound: 254 bytes pass, 255 fail, measured after lower-casing.
  struct Bound {
    // The plain cases add the 6 bytes of @bb.cc to 248 or 249. The KELVIN SIGN address shrinks
    // from 256 bytes to 88 and passes; the U+023A address grows from 172 to 255 and fails.
    // Measuring before lower-casing would turn both results round.
    std::string name;
    std::string email;
    bool ok;
  } bounds[] = {
      {"254 bytes", Bytes(248) + "@bb.cc", true},
      {"255 bytes", Bytes(249) + "@bb.cc", false},
      // 84 KELVIN SIGNs (252 bytes) lower-case to 84 bytes of k.
      {"long before lower-casing", Bytes(252, "\u212A") + "@b.c", true},
      // 83 U+023A (166 bytes) lower-case to 249 bytes of U+2C65: 255 bytes in all.
      {"long after lower-casing", Bytes(166, "\u023A") + "@bb.cc", false},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    PedidoInput in = ValidPedido();
    in.UsuarioEmail = b.email;
    auto st = ValidatePedidoInput(in);
    // Validation has already changed the input, so the size printed on failure is the rewritten
    // one.
    EXPECT_EQ(st.has_value(), b.ok) << in.UsuarioEmail.size();
  }
  // Exactly one @ is allowed, with something before it and, after it, a dot that has at least one
  // character on either side. Repeated dots and non-ASCII letters pass. An empty address passes
  // because the field is optional.
  const Case shapes[] = {
      {"", true},
      {"a@b.c", true},
      {"  A@B.C  ", true},
      {"a.b..c@d..e.f", true},
      {"a\vb@c.d", true},
      {"a\u00A0b@c.d", true},
      {"\u00e7@\u00e7.\u00e7", true},
      {"a b@c.d", false},
      {"a\tb@c.d", false},
      {"a\nb@c.d", false},
      {"a\fb@c.d", false},
      {"a\rb@c.d", false},
      {"a@b.c\nx@y.z", false},
      {"a@@b.c", false},
      {"a@b@c.d", false},
      {"@b.c", false},
      {"a@bc", false},
      {"a@.bc", false},
      {"a@bc.", false},
      {"a@", false},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.email);
    PedidoInput in = ValidPedido();
    in.UsuarioEmail = c.email;
    auto st = ValidatePedidoInput(in);
    EXPECT_EQ(st ? "" : st.error().message(), c.ok ? "" : "usuario_email invalido");
  }
}

// The pattern's \s must be exactly TAB LF FF CR space: check the engine, code point by code point
// (none of these is trimmed from the inside or changed by lower-casing).
TEST(ValidatePedidoInput, EmailPatternWhiteSpaceClassIsExactlyFiveCharacters) {
  for (char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
    PedidoInput in = ValidPedido();
    // The character under test goes between two letters, where trimming cannot reach it, so only
    // the pattern decides.
    in.UsuarioEmail = "a";
    platform::text::AppendRune(in.UsuarioEmail, c);
    in.UsuarioEmail += "b@c.d";
    bool in_class = c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' ';
    // The code point is printed as a number because most of these characters would be invisible in
    // a failure message.
    EXPECT_EQ(ValidatePedidoInput(in).has_value(), !in_class) << uint32_t(c);
  }
  // ^ and $ anchor at the ends of the text only, never around a line break: validation trims
  // the outer line breaks, and an inner one fails as white space.
  const std::pair<const char*, bool> anchored[] = {
      {"a@b.c\n", true}, {"\na@b.c", true}, {"x y\na@b.c\nz w", false}};
  // In the last text the middle line is a valid address by itself. If the anchors matched at line
  // breaks, the whole text would wrongly pass.
  for (const auto& [text, ok] : anchored) {
    PedidoInput in = ValidPedido();
    in.UsuarioEmail = text;
    EXPECT_EQ(ValidatePedidoInput(in).has_value(), ok) << text;
  }
}

// The e-mail is rewritten (trimmed, then simple lower case) whatever the outcome of the checks.
TEST(ValidatePedidoInput, EmailIsTrimmedThenLowerCased) {
  // Lower-casing maps one code point to one: U+0130 becomes a plain i, without the combining dot
  // that full case mapping would add.
  const std::pair<const char*, const char*> cases[] = {
      {"\u3000 Ana@EXAMPLE.com\u00A0", "ana@example.com"},
      {"\u212A@\u00C4.\u0130", "k@\u00e4.i"},
      {"\u200BA", "\u200Ba"},  // a zero-width space is not white space; fails, yet rewritten
  };
  // The result is dropped on purpose, since only the stored text matters here. The last entry has
  // no @ and fails validation, but must still be rewritten.
  for (const auto& [given, stored] : cases) {
    PedidoInput in = ValidPedido();
    in.UsuarioEmail = given;
    (void)ValidatePedidoInput(in);
    EXPECT_EQ(in.UsuarioEmail, stored) << given;
  }
}

}  // namespace
}  // namespace nps
