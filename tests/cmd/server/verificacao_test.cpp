// Identity verification (NPS_VERIFICACAO): for a listed product only the host's hash of the user
// opens a survey; missing or forged hashes get 403 before any statement, so nothing is stored
// (not even the product's table); either secret of a rotation is accepted; unlisted products
// are served as before. A bad file stops the start-up, naming the line.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/crypto/hmac.h"
#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::UniqueName;

const std::string kSecret = "segredo-atual-de-teste-0123456789abcdef";
const std::string kPrevious = "segredo-anterior-de-teste-0123456789abcdef";
const std::string kRefused = "{\"error\":\"usuario_hash invalido\"}\n";

// What a host's back end computes: HMAC-SHA256 of tenant, NUL, user, in lower-case hex.
std::string usuarioHash(const std::string& secret, const std::string& inquilino,
                        const std::string& usuario) {
  return platform::crypto::LowerHex(
      platform::crypto::HmacSha256(secret, inquilino + std::string(1, '\0') + usuario));
}

std::string WriteFile(const std::string& text) {
  std::string path = (fs::temp_directory_path() / UniqueName("nps-verificacao")).string();
  std::ofstream(path) << text;
  return path;
}

std::string Body(const std::string& produto, const std::string& inquilino,
                 const std::string& usuario, const std::string& hash_member) {
  return R"({"produto_nome":")" + produto + R"(","inquilino_codigo":")" + inquilino +
         R"(","inquilino_nome":"Inquilino","usuario_codigo":")" + usuario +
         R"(","usuario_nome":"Usuario")" + hash_member + "}";
}
std::string HashMember(const std::string& hash) { return R"(,"usuario_hash":")" + hash + "\""; }

class Verificacao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    verified_ = UniqueName("verificado");
    rotating_ = UniqueName("rotacao");
    unlisted_ = UniqueName("livre");
    file_ = WriteFile("# produto segredo [anterior]\n" + verified_ + " " + kSecret + "\n" +
                      rotating_ + " " + kSecret + " " + kPrevious + "\n");
    port_ = test_support::FreePort();
    server_ =
        test_support::StartServerProcess(NPS_SERVER_BINARY, port_, test_support::TestDatabaseUrl(),
                                         {.env = {{"NPS_VERIFICACAO", file_}}, .stdout_path = ""});
  }
  static void TearDownTestSuite() {
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(20s);
    server_.reset();
    fs::remove(file_);
  }
  void SetUp() override { ASSERT_TRUE(server_) << "the server did not start"; }

  static test_support::HttpResponse Post(const std::string& body) {
    auto r = test_support::Fetch(port_, "POST", "/api/nps/pedido", {}, body);
    EXPECT_TRUE(r);
    return r.value_or(test_support::HttpResponse{});
  }
  static bool Granted(const test_support::HttpResponse& r) {
    return r.status == 200 && r.body.starts_with("{\"pode_abrir\":true,\"id\":\"");
  }
  std::string Rows(const std::string& produto, const std::string& usuario) {
    return pg_
        .Value("SELECT count(*) FROM nps_" + produto + " WHERE usuario_codigo = $1", {usuario})
        .value_or("?");
  }

  static inline std::string verified_, rotating_, unlisted_, file_;
  static inline uint16_t port_ = 0;
  static inline std::unique_ptr<ChildProcess> server_;
  test_support::PgTestConnection pg_;
};

TEST_F(Verificacao, MissingAndForgedHashesAreRefusedBeforeAnyStatement) {
  const std::string good = usuarioHash(kSecret, "t1", "u1");
  struct Case {
    const char* name;
    std::string hash_member;
  } cases[] = {
      {"no hash", ""},
      {"an empty hash", HashMember("")},
      {"null", R"(,"usuario_hash":null)"},
      {"another user's hash", HashMember(usuarioHash(kSecret, "t1", "u2"))},
      {"another tenant's hash", HashMember(usuarioHash(kSecret, "t2", "u1"))},
      {"the codes joined without the NUL", HashMember(usuarioHash(kSecret, "t", "1u1"))},
      {"a secret the product does not list", HashMember(usuarioHash(kPrevious, "t1", "u1"))},
      {"cut short", HashMember(good.substr(0, 63))},
      {"one digit more", HashMember(good + "0")},
      {"plain SHA-256 of the codes", HashMember(std::string(64, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(Body(verified_, "t1", "u1", c.hash_member));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kRefused);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  // Nothing reached the database: not even the product's table was made.
  EXPECT_EQ(pg_.Value("SELECT to_regclass($1) IS NOT NULL", {"nps_" + verified_}), "f");
  // Validation still comes first: a body that is not valid keeps its own reply.
  EXPECT_EQ(Post(Body(verified_, "t1", "", "")).body, "{\"error\":\"usuario_codigo invalido\"}\n");
}

TEST_F(Verificacao, TheHostsHashOpensTheSurveyUnderEitherSecretOfARotation) {
  struct Case {
    const char* name;
    std::string produto, inquilino, usuario, hash;
  } cases[] = {
      {"one secret", verified_, "t1", "u1", usuarioHash(kSecret, "t1", "u1")},
      {"rotation: the new secret", rotating_, "t1", "a", usuarioHash(kSecret, "t1", "a")},
      {"rotation: the old secret", rotating_, "t1", "b", usuarioHash(kPrevious, "t1", "b")},
      // The codes are signed as stored: without the white space around them.
      {"codes sent with white space", rotating_, " t1 ", " c ", usuarioHash(kSecret, "t1", "c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(Body(c.produto, c.inquilino, c.usuario, HashMember(c.hash)));
    EXPECT_TRUE(Granted(r)) << r.status << " " << r.body;
  }
  EXPECT_EQ(Rows(verified_, "u1"), "1");
  for (const char* usuario : {"a", "b", "c"}) EXPECT_EQ(Rows(rotating_, usuario), "1") << usuario;
  // A verified user goes through the usual checks afterwards.
  EXPECT_EQ(Post(Body(verified_, "t1", "u1", HashMember(usuarioHash(kSecret, "t1", "u1")))).body,
            "{\"pode_abrir\":false,\"motivo\":\"pedido_em_aberto\"}\n");
}

TEST_F(Verificacao, ProductsNotListedAreServedAsBeforeWhateverTheHash) {
  for (const std::string& member : {std::string(), HashMember("nonsense"), HashMember("")}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(Granted(Post(Body(unlisted_, "t1", UniqueName("u"), member))));
  }
}

// Like every other setting: one plain line on standard error and status 2, before the database
// is contacted (the address below does not answer, which would give status 1).
TEST(VerificacaoConfig, ABadFileStopsTheStartUpNamingTheLine) {
  const std::string unreachable =
      "postgres://nobody@127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";
  std::string bad = WriteFile("# produto segredo\nloja " + kSecret + "\n\napp\n");
  std::string missing = (fs::temp_directory_path() / UniqueName("nps-none")).string();
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {bad, "invalid NPS_VERIFICACAO: " + bad + ": line 4: product \"app\" has no secret\n"},
      {missing, "invalid NPS_VERIFICACAO: " + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test_support::ProcessOptions options;
    options.args = {NPS_SERVER_BINARY};
    options.env = {{"DATABASE_URL", unreachable},
                   {"ADDR", "127.0.0.1:" + std::to_string(test_support::FreePort())},
                   {"NPS_VERIFICACAO", c.path}};
    ChildProcess server(std::move(options));
    EXPECT_EQ(server.Wait(20s), 2);
    EXPECT_EQ(server.Stderr(), c.message);
  }
  fs::remove(bad);
}

}  // namespace
