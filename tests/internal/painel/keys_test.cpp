/*
 * Follows access keys from text to running use. KeySet parses lines of digest, name and products
 * and finds a key by its secret; AddKeyToFile and RevokeKeyInFile edit such a file; KeyStore holds
 * the parsed set and replaces it on Reload when the file has changed and is valid. The file tests
 * share a fixture that gives each one its own temporary directory.
 */
#include "internal/painel/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/painel/key_store.h"
#include "internal/painel/keys_file.h"

namespace painel {
namespace {

std::string HashHex(std::string_view key) { return HexOf(Sha256(key)); }

TEST(KeySet, ParsesLinesAndNamesTheBadOne) {
  const std::string good = HashHex("k1") + " loja-cs loja,Meu-App\n";
  struct Case {
    std::string name, text, error;  // error empty: parses
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"comments, blank lines and CRLF", "# chaves\n\n   \r\n" + HashHex("k1") + "\tcs\t*\r\n", ""},
      {"products normalised", good, ""},
      {"missing field", HashHex("k1") + " cs\n", "line 1: want"},
      {"upper-case digest", "# x\n" + std::string(64, 'A') + " cs *\n", "line 2: the digest"},
      {"short digest", "abc cs *\n", "line 1: the digest"},
      {"bad name", HashHex("k1") + " c/s *\n", "line 1: invalid name"},
      {"bad product", HashHex("k1") + " cs loja,2fa\n", "line 1: invalid product \"2fa\""},
      {"empty product", HashHex("k1") + " cs loja,\n", "line 1: invalid product \"\""},
      {"name twice", good + HashHex("k2") + " loja-cs *\n", "line 2: the name \"loja-cs\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = KeySet::Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error().message();
    } else {
      ASSERT_FALSE(set.has_value());
      // rfind from position 0 tests for a prefix, so the table needs only the start of each
      // message.
      EXPECT_EQ(set.error().message().rfind(c.error, 0), 0u) << set.error().message();
    }
  }
  auto set = KeySet::Parse(good);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->keys()[0].Produtos, (std::vector<std::string>{"loja", "meu_app"}));
}

TEST(KeySet, FindsAKeyByItsSecretOnlyAndScopesIt) {
  auto set = KeySet::Parse(HashHex("segredo-a") + " a loja\n" + HashHex("segredo-b") + " b *\n");
  ASSERT_TRUE(set.has_value());
  const AccessKey* a = set->Find("segredo-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Nome, "a");
  EXPECT_TRUE(a->Allows("loja"));
  EXPECT_FALSE(a->Allows("outra"));
  // A star in the products column allows every product.
  EXPECT_TRUE(set->Find("segredo-b")->Allows("qualquer"));
  const std::string digest = HashHex("segredo-a");
  for (std::string_view wrong : {std::string_view(""), std::string_view("segredo-"),
                                 std::string_view("segredo-a "), std::string_view(digest)}) {
    EXPECT_EQ(set->Find(wrong), nullptr) << wrong;  // the digest itself is no key
  }
  // Pointers are compared, so both lookups must return the same entry of the set and not an equal
  // copy.
  EXPECT_EQ(set->FindBySessionID(a->SessionID()), a);
  EXPECT_EQ(a->SessionID().size(), 32u);
}

TEST(NewKey, IsLongRandomAndUrlSafe) {
  auto one = NewKey(), two = NewKey();
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  // The 5 characters of npsk_ leave 43 for the random part.
  EXPECT_EQ(one->size(), 48u);
  EXPECT_EQ(one->rfind("npsk_", 0), 0u);
  EXPECT_EQ(
      one->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

class KeysFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/nps-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/chaves";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Keeps only the digest of the secret, as the file does, so tests look keys up by the original
  // secret.
  AccessKey Key(std::string nome, std::string secret) {
    AccessKey key;
    key.Hash = Sha256(secret);
    key.Nome = std::move(nome);
    key.Produtos = {"loja"};
    return key;
  }
  std::string dir_, path_;
};

TEST_F(KeysFileTest, AddCreatesAPrivateFileAndRevokeKeepsTheOtherLines) {
  ASSERT_TRUE(AddKeyToFile(path_, Key("a", "sa")));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    // A comment between the two keys shows that revoking takes out one line and does not rebuild
    // the file from the parsed keys.
    std::ofstream append(path_, std::ios::app);
    append << "# a comment kept\n";
  }
  ASSERT_TRUE(AddKeyToFile(path_, Key("b", "sb")));
  // The secret differs, so the refusal rests on the name alone.
  auto taken = AddKeyToFile(path_, Key("a", "other"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "a key named a exists");

  ASSERT_TRUE(RevokeKeyInFile(path_, "a"));
  auto text = ReadKeysFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# a comment kept\n" + FormatKeyLine(Key("b", "sb")));
  auto set = KeySet::Parse(*text);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Find("sa"), nullptr);
  EXPECT_NE(set->Find("sb"), nullptr);
  EXPECT_FALSE(RevokeKeyInFile(path_, "a"));
}

TEST_F(KeysFileTest, ABrokenFileIsNeverRewritten) {
  { std::ofstream(path_) << "not a key line\n"; }
  auto added = AddKeyToFile(path_, Key("a", "sa"));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("line 1"), std::string::npos);
  // The existing text has to be parsed before anything is written, or the broken line could be
  // lost.
  EXPECT_EQ(*ReadKeysFile(path_), "not a key line\n");
}

}  // namespace
}  // namespace painel

namespace painel {
namespace {

// The unnamed namespace reopened here is the same one within this source file, so the fixture
// above is in reach.
TEST_F(KeysFileTest, TheStoreKeepsTheLastGoodKeysWhenTheFileGoesBad) {
  ASSERT_TRUE(AddKeyToFile(path_, Key("a", "sa")));
  auto store = KeyStore::Open(path_);
  ASSERT_TRUE(store) << store.error().message();
  // The set is fetched anew for each check, and the found pointer is compared within the same
  // expression, while the result of Current still exists.
  EXPECT_NE((*store)->Current()->Find("sa"), nullptr);
  EXPECT_FALSE((*store)->Reload()) << "unchanged";

  ASSERT_TRUE(AddKeyToFile(path_, Key("b", "sb")));
  EXPECT_TRUE((*store)->Reload());
  EXPECT_NE((*store)->Current()->Find("sb"), nullptr);

  { std::ofstream(path_, std::ios::app) << "uma linha quebrada\n"; }
  // The file still holds two good lines, but one bad line rejects it as a whole; no partial set is
  // taken over.
  EXPECT_FALSE((*store)->Reload());
  EXPECT_NE((*store)->Current()->Find("sb"), nullptr) << "a bad file keeps the keys read before";
  std::filesystem::remove(path_);
  EXPECT_FALSE((*store)->Reload());
  EXPECT_NE((*store)->Current()->Find("sa"), nullptr) << "so does a missing one";

  { std::ofstream(path_) << "# só um comentário\n"; }
  // Unlike a missing file, one with only comments parses, so this is how all keys are withdrawn
  // from a running store.
  EXPECT_TRUE((*store)->Reload());
  EXPECT_EQ((*store)->Current()->Find("sa"), nullptr) << "an empty file is a good file: no keys";

  // Opening has no earlier keys to fall back on, so here a missing file is an error, and its
  // message must name the path.
  auto broken = KeyStore::Open(dir_ + "/nada");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("nada"), std::string::npos);
}

}  // namespace
}  // namespace painel
