// nps-admin painel-chave run as the real binary: the key is printed once and only its digest
// reaches the file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/painel/keys.h"
#include "internal/painel/keys_file.h"
#include "tests/internal/reports/tool_runner.h"

namespace {

using tools_test::ToolResult;

// Runs the painel-chave subcommand as a separate process and judges it by its exit status, its
// output and the key file it leaves behind. Each test gets a fresh temporary directory, so no key
// file carries over between tests. The file is read back through the painel library's own reader
// and parser, which ties what the tool writes to what KeySet can look up. Status 1 stands for a
// refused operation here and status 2 for a usage error.
class PainelChaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nps-chave-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    // Only the name is set here: the first test relies on the tool creating the file, and the
    // second on it still being absent.
    path_ = dir_ + "/chaves";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  ToolResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), "painel-chave");
    // No database: the subcommand must not need one.
    return tools_test::RunTool({NPS_ADMIN_BINARY, args, std::nullopt, std::nullopt});
  }
  std::string dir_, path_;
};

TEST_F(PainelChaveTest, CreatesAKeyShownOnceAndRevokesIt) {
  ToolResult made =
      Admin({"--nome", "cs", "--produto", "Loja", "--produto", "app,outro", "--arquivo", path_});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 49u) << made.out;  // the key and a line feed
  const std::string secret = made.out.substr(0, 48);
  EXPECT_EQ(made.err.find(secret), std::string::npos);

  auto text = painel::ReadKeysFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(secret), std::string::npos) << "only the digest is stored";
  auto keys = painel::KeySet::Parse(*text);
  ASSERT_TRUE(keys);
  const painel::AccessKey* key = keys->Find(secret);
  ASSERT_NE(key, nullptr);
  // Names are folded to lower case, a comma list is split and repeated --produto options add up in
  // order, so Loja plus app,outro gives loja, app, outro.
  EXPECT_EQ(key->Produtos, (std::vector<std::string>{"loja", "app", "outro"}));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ToolResult all = Admin({"--nome=todos", "--todos", "--arquivo", path_});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Admin({"--nome", "cs", "--todos", "--arquivo", path_}).status, 1) << "name taken";

  ToolResult revoked = Admin({"--revogar", "cs", "--arquivo", path_});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  keys = painel::KeySet::Parse(*painel::ReadKeysFile(path_));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Find(secret), nullptr);
  EXPECT_EQ(keys->keys().size(), 1u);
  EXPECT_EQ(Admin({"--revogar", "cs", "--arquivo", path_}).status, 1);
}

TEST_F(PainelChaveTest, UsageErrorsChangeNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nome", "cs", "--arquivo", path_},                               // no scope
      {"--nome", "cs", "--todos", "--produto", "x", "--arquivo", path_},  // both scopes
      {"--nome", "c s", "--todos", "--arquivo", path_},                   // bad name
      {"--nome", "cs", "--produto", "2fa", "--arquivo", path_},           // bad product
      {"--revogar", "cs", "--todos", "--arquivo", path_},
      {"--nome", "cs", "--todos"},  // no file at all
      {"--nome", "cs", "--todos", "--arquivo", path_, "--extra"},
  };
  for (const auto& args : cases) {
    ToolResult run = Admin(args);
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1] << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
