/*
 * Covers the check that a user's hash was made with a secret listed for the product. Parse turns
 * lines of product and secrets into a table, Load does the same from a file, and Requires and
 * Accepts query the result. Most hashes here come from usuarioHash itself, so the first test ties
 * that function to a value computed elsewhere.
 */
#include "internal/nps/verificacao.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/pg.h"

namespace nps {
namespace {

// Exactly 32 bytes, the shortest secret that Parse takes.
const std::string kSecret(32, 'k');
const std::string kOld = "0123456789abcdef0123456789abcdef-old";

// The fixed value matters because the tests of Accepts use usuarioHash to build their input: a
// change to the message layout or digest would alter both sides together and go unnoticed there.
TEST(UsuarioHash, IsTheHexHmacOfTenantNulUser) {
  // Computed apart from this code (Python's hmac module).
  EXPECT_EQ(usuarioHash(kSecret, "acme", "u-42"),
            "c16eab96a33c604c465c4116c79ce1bfb92af951a9c042139cf171e9e475b871");
  // The separator keeps pairs apart that plain concatenation would merge.
  EXPECT_NE(usuarioHash(kSecret, "ab", "c"), usuarioHash(kSecret, "a", "bc"));
}

TEST(Verificacao, ParsesProductsWithOneOrTwoSecrets) {
  auto v = Verificacao::Parse(
      "# produto segredo [anterior]\n"
      "\n"
      "  Loja   " +
      kSecret +
      "\r\n"
      "\tapp-movel\t" +
      kSecret + " " + kOld +
      "\n"
      "   # an indented comment\n"
      "painel " +
      kSecret);  // no final line feed
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 3u);
  // Names are looked up in normalised form: Loja is found as loja and app-movel as app_movel.
  for (const char* produto : {"loja", "app_movel", "painel"}) {
    EXPECT_TRUE(v->Requires(produto)) << produto;
  }
  EXPECT_FALSE(v->Requires("outro"));
  EXPECT_EQ(Verificacao::Parse("")->size(), 0u);
}

TEST(Verificacao, NamesTheFirstBadLine) {
  // One byte below the minimum.
  const std::string shortSecret(31, 's');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"loja\n", "line 1: product \"loja\" has no secret"},
      {"# x\nloja " + kSecret + " " + kOld + " " + kSecret + "\n",
       "line 2: product \"loja\" has more than two secrets"},
      {"loja.virtual " + kSecret, "line 1: \"loja.virtual\" is not a valid product name"},
      {"2fa " + kSecret, "line 1: \"2fa\" is not a valid product name"},
      {"loja " + shortSecret, "line 1: a secret of product \"loja\" is shorter than 32 bytes"},
      {"loja " + kSecret + "\n\nLOJA " + kOld, "line 3: product \"loja\" is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Verificacao::Parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(Verificacao, AcceptsOnlyTheHashOfTheSameUserUnderAListedSecret) {
  auto v = Verificacao::Parse("loja " + kSecret + " " + kOld + "\n");
  ASSERT_TRUE(v);
  std::string good = usuarioHash(kSecret, "acme", "u-42");
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The changed digit is the last one: a final 0 becomes 1 and anything else becomes 0, so the
  // text surely differs. Here the hash ends in 1 and is sent ending in 0.
  struct Case {
    const char* name;
    std::string produto, inquilino, usuario, hash;
    bool accepted;
  } cases[] = {
      {"current secret", "loja", "acme", "u-42", good, true},
      {"previous secret", "loja", "acme", "u-42", usuarioHash(kOld, "acme", "u-42"), true},
      {"upper-case digits", "loja", "acme", "u-42", upper, true},
      {"missing", "loja", "acme", "u-42", "", false},
      {"another user's hash", "loja", "acme", "u-43", good, false},
      {"another tenant's hash", "loja", "acme2", "u-42", good, false},
      {"another secret", "loja", "acme", "u-42", usuarioHash(std::string(32, 'x'), "acme", "u-42"),
       false},
      {"one digit changed", "loja", "acme", "u-42",
       good.substr(0, 63) + (good[63] == '0' ? "1" : "0"), false},
      {"a prefix", "loja", "acme", "u-42", good.substr(0, 32), false},
      {"longer", "loja", "acme", "u-42", good + "0", false},
      {"not hexadecimal", "loja", "acme", "u-42", std::string(64, 'z'), false},
      {"an unlisted product needs nothing", "outro", "acme", "u-42", "", true},
      {"an unlisted product ignores a bad hash", "outro", "acme", "u-42", "nonsense", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v->Accepts(c.produto, c.inquilino, c.usuario, c.hash), c.accepted);
  }
}

TEST(Verificacao, LoadPrefixesErrorsWithThePath) {
  std::string path = "/tmp/" + test_support::UniqueName("verificacao");
  {
    // The enclosing block closes the stream, so the text is on disk before Load reads it.
    std::ofstream out(path);
    out << "loja " << kSecret << "\nloja2\n";
  }
  auto v = Verificacao::Load(path);
  // Removed before the assertions, so a failing one leaves no file behind, and the same path then
  // serves as the missing file.
  std::remove(path.c_str());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), path + ": line 2: product \"loja2\" has no secret");

  auto missing = Verificacao::Load(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), path + ": No such file or directory");
  auto dir = Verificacao::Load("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "/tmp: is a directory");
}

}  // namespace
}  // namespace nps
